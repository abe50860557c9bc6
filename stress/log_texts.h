// Every text that the stress program writes, to its log or to the console,
// byte for byte: the program writes them, and the log checker reads the
// program's output against them. A text has at most one "%d", filled with
// the worker's index (or 0 where there is none); log lines end in CRLF,
// console lines in LF but for the last two, which end in CRLF.
#ifndef RWLOCK_STRESS_LOG_TEXTS_H
#define RWLOCK_STRESS_LOG_TEXTS_H

#include <string_view>

namespace stress {

// ---- The main thread's log lines, in their order ----------------------------
inline constexpr char kReadyLine[] = "*****Global RWLocks are ready******\r\n";
inline constexpr char kCreatingLine[] = "======= creating thread =======\r\n";
inline constexpr char kKillingLine[] = "*****Killing global RWLocks********\r\n";
inline constexpr char kKilled1Line[] = "killed1\r\n";
inline constexpr char kKilled2Line[] = "killed2\r\n";

// ---- The workload banners -------------------------------------------------
inline constexpr char kReadBannerLine[] = "---- READ ------\r\n";
inline constexpr char kWriteBannerLine[] = "==== WRITE =====\r\n";

// ---- A worker's log lines, by operation -------------------------------------
inline constexpr char kReadStartLine[] = "Read:Start %d\r\n";
inline constexpr char kReadWorkingLine[] = "Read:Working %d\r\n";
inline constexpr char kReadStoppingLine[] = "Read:Stopping %d\r\n";
inline constexpr char kReadDoneLine[] = "Read:Done%d\r\n";

inline constexpr char kWriteStartLine[] = "**Write:Start %d\r\n";
inline constexpr char kWriteWorkingLine[] = "**Write:Working %d\r\n";
inline constexpr char kWriteStoppingLine[] = "**Write:Stopping %d\r\n";
inline constexpr char kWriteDoneLine[] = "**Write:Done%d\r\n";

inline constexpr char kReadToWriteStartLine[] = "ReadToWrite:Read:Start %d\r\n";
inline constexpr char kReadToWriteWorkingLine[] = "ReadToWrite:Read:Working %d\r\n";
inline constexpr char kReadToWriteUpgradingLine[] = "****ReadToWrite:Upgrading %d\r\n";
inline constexpr char kReadToWriteUpgradedLine[] = "****ReadToWrite:Upgraded %d\r\n";
inline constexpr char kReadToWriteStoppingLine[] = "****ReadToWrite:Write:Stopping %d\r\n";
inline constexpr char kReadToWriteDoneLine[] = "****ReadToWrite:Done %d\r\n";

// ---- Console lines ----------------------------------------------------------
inline constexpr char kStartingConsole[] = "Starting to write to logfile.txt\n";
inline constexpr char kStartedConsole[] = "Started thread %d\n";
inline constexpr char kEndedConsole[] = "Ended thread %d\n";
inline constexpr char kKilled3Console[] = "killed3\r\n";
inline constexpr char kKilledConsole[] = "*****Killed global RWLocks*********\r\n";

// A text without its line end (CRLF or LF): what a reader sees before it.
constexpr std::string_view WithoutLineEnd(std::string_view text) {
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")
    return text.substr(0, text.size() - 2);
  if (!text.empty() && text.back() == '\n') return text.substr(0, text.size() - 1);
  return text;
}

// The part of a text with "%d" that stands before the number.
constexpr std::string_view BeforeNumber(std::string_view text) {
  return text.substr(0, text.find("%d"));
}

// Whether a text with "%d" has nothing after the number but its line end.
constexpr bool NumberLast(std::string_view text) {
  const std::string_view line = WithoutLineEnd(text);
  return line.size() >= 2 && line.substr(line.size() - 2) == "%d";
}

}  // namespace stress

#endif  // RWLOCK_STRESS_LOG_TEXTS_H

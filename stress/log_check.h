// log_check.h - checks the record of one rwlock_stress run.
//
// The stress program writes every step of every worker to "logfile.txt",
// each line under the log lock, so the file shows the data lock's holds in
// the order in which they were taken. CheckRun reads those bytes (and, if
// given, the run's captured console output) and decides whether the run was
// sound: every line well formed and ended in CRLF, the main thread's lines
// where they belong, every worker's operations complete and in order, every
// workload banner inside a window of the right kind, and no other holder
// while a writer is inside its window. For the first line that breaks a rule
// it names the input, the 1-based line number and the rule.
//
// Inputs of any size can be checked in pieces (RunChecker): the checker holds
// at most one line of them at a time, refuses a line longer than
// kMaxLineBytes, and stops at the first broken rule, so its memory is bounded
// by the run's shape and that limit, and its time is linear in the bytes it
// looks at.
#ifndef RWLOCK_STRESS_LOG_CHECK_H
#define RWLOCK_STRESS_LOG_CHECK_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rwlock_logcheck {

// The size of the run that the inputs are checked against. The stress
// program always runs 50 workers of 56 operations each; smaller shapes are
// for tests. Both counts must be at least 1.
struct RunShape {
  int workers = 50;
  int operations = 56;
};

// Which of the two inputs a finding is about.
enum class Input { kLog, kConsole };

// Operations seen in the log, by kind. In a sound log they add up to
// workers * operations.
struct OperationCounts {
  long reads = 0;
  long writes = 0;
  long upgrades = 0;  // ReadToWrite operations
};

struct CheckResult {
  bool sound = true;
  // For an unsound run: where the first broken rule was found. `line` is
  // 1-based; a rule broken by the input ending too early is reported at the
  // line after the last one. `message` names the rule and quotes the line,
  // with control bytes escaped (\r, \n, \xNN).
  Input input = Input::kLog;
  std::size_t line = 0;
  std::string message;
  // The log's operations, complete when the run is sound.
  OperationCounts counts;
  bool consoleChecked = false;
};

// The longest line that the checker takes, in bytes before its line feed
// (its carriage return included). The stress program's longest line has 35;
// a longer one is no line of a run, and is reported as soon as its first
// kMaxLineBytes + 1 bytes are in, without waiting for its end.
constexpr std::size_t kMaxLineBytes = 4096;

// Checks one run's inputs fed in pieces of any size, cut anywhere: first the
// log, then, optionally, the console output. The verdict does not depend on
// where the pieces are cut. Feeding stops mattering once a rule is broken:
// each Feed and End returns whether the run is still sound, and the caller
// may stop reading there.
class RunChecker {
 public:
  explicit RunChecker(const RunShape &shape = RunShape{});
  ~RunChecker();
  RunChecker(const RunChecker &) = delete;
  RunChecker &operator=(const RunChecker &) = delete;

  bool FeedLog(std::string_view bytes);
  // The log's end: checks that it ended where a run ends.
  bool EndLog();
  // The console output, checked only when the log is sound. The first call
  // of either also ends the log if EndLog was not called.
  bool FeedConsole(std::string_view bytes);
  bool EndConsole();

  // The verdict so far; the whole verdict once the inputs are ended.
  const CheckResult &result() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Checks one run given whole. The log is checked first; the console output,
// when given, only if the log is sound. Both are taken as raw bytes.
CheckResult CheckRun(std::string_view log, std::optional<std::string_view> console = std::nullopt,
                     const RunShape &shape = RunShape{});

}  // namespace rwlock_logcheck

#endif  // RWLOCK_STRESS_LOG_CHECK_H

// rwlock_logcheck LOGFILE [CONSOLE_FILE]
//
// Checks the log file of one rwlock_stress run (and, if given, the run's
// captured console output). Prints a one-line summary and exits 0 when the
// run was sound; prints "FILE:LINE: message" to standard error for the first
// broken rule and exits 1 when it was not; exits 2 on a usage or I/O error.
//
// The files are read in pieces and reading stops at the first broken rule,
// so a file of any size (or an endless one, such as a pipe) takes bounded
// memory and is judged within the bytes up to its first broken rule.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "stress/log_check.h"

namespace {

constexpr int kSound = 0;
constexpr int kUnsound = 1;
constexpr int kTrouble = 2;

std::FILE *Open(const char *path) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "rwlock_logcheck: cannot open '%s': %s\n", path, std::strerror(errno));
  }
  return file;
}

// Feeds the file to `feed` piece by piece until its end or until `feed`
// returns false. Closes the file; false on a read error, with a message.
template <typename Feed>
bool Stream(std::FILE *file, const char *path, Feed &&feed) {
  static char buffer[1 << 16];
  std::size_t got = 0;
  bool more = true;
  while (more && (got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    more = feed(std::string_view(buffer, got));
  }
  const bool failed = more && std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "rwlock_logcheck: cannot read '%s': %s\n", path, std::strerror(saved));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: rwlock_logcheck LOGFILE [CONSOLE_FILE]\n"
                 "  Checks the log (and the captured console output) of one\n"
                 "  rwlock_stress run. Exit status: 0 sound, 1 not sound,\n"
                 "  2 usage or I/O error.\n");
    return kTrouble;
  }
  const char *logPath = argv[1];
  const char *consolePath = argc == 3 ? argv[2] : nullptr;

  // Both files are opened before either is read, so that a missing file is
  // reported whatever the other holds.
  std::FILE *logFile = Open(logPath);
  if (logFile == nullptr) return kTrouble;
  std::FILE *consoleFile = nullptr;
  if (consolePath != nullptr) {
    consoleFile = Open(consolePath);
    if (consoleFile == nullptr) {
      std::fclose(logFile);
      return kTrouble;
    }
  }

  const rwlock_logcheck::RunShape shape;
  rwlock_logcheck::RunChecker checker(shape);
  bool read = Stream(logFile, logPath,
                     [&checker](std::string_view bytes) { return checker.FeedLog(bytes); });
  if (read) checker.EndLog();
  if (consoleFile != nullptr) {
    if (read && checker.result().sound) {
      read = Stream(consoleFile, consolePath,
                    [&checker](std::string_view bytes) { return checker.FeedConsole(bytes); });
      if (read) checker.EndConsole();
    } else {
      std::fclose(consoleFile);
    }
  }
  if (!read) return kTrouble;

  const rwlock_logcheck::CheckResult &result = checker.result();
  if (!result.sound) {
    const char *where = result.input == rwlock_logcheck::Input::kConsole ? consolePath : logPath;
    std::fprintf(stderr, "%s:%zu: %s\n", where, result.line, result.message.c_str());
    return kUnsound;
  }
  const rwlock_logcheck::OperationCounts &c = result.counts;
  std::printf("log ok: %d workers, %ld operations (%ld reads, %ld writes, %ld upgrades)%s\n",
              shape.workers, c.reads + c.writes + c.upgrades, c.reads, c.writes, c.upgrades,
              result.consoleChecked ? "; console ok" : "");
  return kSound;
}

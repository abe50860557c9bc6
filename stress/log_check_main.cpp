// rwlock_logcheck LOGFILE [CONSOLE_FILE]
//
// Checks the log file of one rwlock_stress run (and, if given, the run's
// captured console output). Prints a one-line summary and exits 0 when the
// run was sound; prints "FILE:LINE: message" to standard error for the first
// broken rule and exits 1 when it was not; exits 2 on a usage or I/O error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "stress/log_check.h"

namespace {

constexpr int kSound = 0;
constexpr int kUnsound = 1;
constexpr int kTrouble = 2;

bool ReadFile(const char *path, std::string *bytes) {
  std::FILE *file = std::fopen(path, "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "rwlock_logcheck: cannot open '%s': %s\n", path,
                 std::strerror(errno));
    return false;
  }
  bytes->clear();
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes->append(buffer, got);
  const bool failed = std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    std::fprintf(stderr, "rwlock_logcheck: cannot read '%s': %s\n", path,
                 std::strerror(saved));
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
  const char *log_path = argv[1];
  const char *console_path = argc == 3 ? argv[2] : nullptr;

  std::string log;
  if (!ReadFile(log_path, &log)) return kTrouble;
  std::string console;
  if (console_path != nullptr && !ReadFile(console_path, &console)) return kTrouble;

  const rwlock_logcheck::RunShape shape;
  const rwlock_logcheck::CheckResult result = rwlock_logcheck::CheckRun(
      log, console_path != nullptr ? std::optional<std::string_view>(console) : std::nullopt,
      shape);
  if (!result.sound) {
    const char *where =
        result.input == rwlock_logcheck::Input::kConsole ? console_path : log_path;
    std::fprintf(stderr, "%s:%zu: %s\n", where, result.line, result.message.c_str());
    return kUnsound;
  }
  const rwlock_logcheck::OperationCounts &c = result.counts;
  std::printf("log ok: %d workers, %ld operations (%ld reads, %ld writes, %ld upgrades)%s\n",
              shape.workers, c.reads + c.writes + c.upgrades, c.reads, c.writes, c.upgrades,
              result.console_checked ? "; console ok" : "");
  return kSound;
}

// Fuzz target for the log checker: arbitrary bytes as a run's log, and
// split as log and console output. The checker must never crash, hang or
// grow without bound, every verdict must be well formed, and feeding the same
// bytes in pieces must give the verdict that feeding them whole gives.
//
// Input layout: the first byte picks the run's shape (bit 4 set: the stress
// program's own 50 x 56; else 1 to 4 workers by bits 0-1 and 1 to 4
// operations by bits 2-3), so that small sound runs are within the fuzzer's
// reach. The rest is the log, up to the first "~~console~~\n"; what follows
// that marker, when it is there, is the console output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "stress/log_check.h"

namespace {

using rwlock_logcheck::CheckResult;
using rwlock_logcheck::CheckRun;
using rwlock_logcheck::RunChecker;
using rwlock_logcheck::RunShape;

constexpr std::string_view kConsoleMarker = "~~console~~\n";

[[noreturn]] void Fail(const char *what, const CheckResult &r) {
  std::fprintf(stderr, "log_check_fuzz: %s (sound %d, line %zu, message '%s')\n", what,
               r.sound ? 1 : 0, r.line, r.message.c_str());
  std::abort();
}

// A verdict names a line and says something printable on one line, or
// counts exactly the run's operations.
void CheckVerdict(const CheckResult &r, const RunShape &shape) {
  if (r.sound) {
    if (!r.message.empty()) Fail("a sound verdict with a message", r);
    const long total = r.counts.reads + r.counts.writes + r.counts.upgrades;
    if (total != static_cast<long>(shape.workers) * shape.operations) {
      Fail("a sound verdict whose counts miss the run's operations", r);
    }
    return;
  }
  if (r.line == 0) Fail("an unsound verdict at line 0", r);
  if (r.message.empty()) Fail("an unsound verdict without a message", r);
  for (char c : r.message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) Fail("a message with an unprintable byte", r);
  }
}

// Feeds `bytes` in pieces of 1 to 64 bytes, their sizes drawn from a
// generator seeded by the input.
template <typename Feed>
void FeedInPieces(std::string_view bytes, std::uint32_t *seed, Feed &&feed) {
  while (!bytes.empty()) {
    *seed = *seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1 + ((*seed >> 16) & 63));
    if (!feed(bytes.substr(0, piece))) return;
    bytes.remove_prefix(piece);
  }
}

CheckResult CheckInPieces(std::string_view log, std::optional<std::string_view> console,
                          const RunShape &shape, std::uint32_t seed) {
  RunChecker checker(shape);
  FeedInPieces(log, &seed, [&checker](std::string_view b) { return checker.FeedLog(b); });
  checker.EndLog();
  if (console) {
    FeedInPieces(*console, &seed,
                 [&checker](std::string_view b) { return checker.FeedConsole(b); });
    checker.EndConsole();
  }
  return checker.result();
}

void ExpectSame(const CheckResult &whole, const CheckResult &pieces) {
  const bool same = whole.sound == pieces.sound && whole.input == pieces.input &&
                    whole.line == pieces.line && whole.message == pieces.message &&
                    whole.counts.reads == pieces.counts.reads &&
                    whole.counts.writes == pieces.counts.writes &&
                    whole.counts.upgrades == pieces.counts.upgrades &&
                    whole.consoleChecked == pieces.consoleChecked;
  if (!same) {
    std::fprintf(stderr, "log_check_fuzz: whole: sound %d line %zu '%s'\n", whole.sound ? 1 : 0,
                 whole.line, whole.message.c_str());
    Fail("the verdict in pieces differs from the whole one", pieces);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  RunShape shape;
  if ((pick & 0x10) == 0) {
    shape.workers = 1 + (pick & 3);
    shape.operations = 1 + ((pick >> 2) & 3);
  }
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

  std::string_view log = bytes;
  std::optional<std::string_view> console;
  const std::size_t marker = bytes.find(kConsoleMarker);
  if (marker != std::string_view::npos) {
    log = bytes.substr(0, marker);
    console = bytes.substr(marker + kConsoleMarker.size());
  }

  const CheckResult whole = CheckRun(bytes, std::nullopt, shape);
  CheckVerdict(whole, shape);
  const CheckResult split = CheckRun(log, console, shape);
  CheckVerdict(split, shape);
  std::uint32_t seed = 0;
  for (std::size_t i = 0; i < size; ++i) seed = seed * 31u + data[i];
  ExpectSame(split, CheckInPieces(log, console, shape, seed));
  return 0;
}

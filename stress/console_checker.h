// The console machine (stress/log_check.cpp): the run's captured standard
// output, fed one line at a time, against the lines rwlock_stress prints
// (stress/log_texts.h) and their line ends.
#ifndef RWLOCK_STRESS_CONSOLE_CHECKER_H
#define RWLOCK_STRESS_CONSOLE_CHECKER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "stress/log_check.h"
#include "stress/log_lines.h"
#include "stress/log_texts.h"

namespace rwlock_logcheck {
namespace detail {

// Checks the captured console output with a small state machine that takes one line per call. Line
// first rejects content and line ends that do not fit, then lets the current phase decide which
// text may come next, and leaves the lines between the first and the last two to RunLine. The
// per-worker vectors keep line numbers, from which repeats and wrong order are told. End must
// follow the last Line, because output that stops early breaks no rule while lines are still
// coming in.
inline constexpr std::string_view kStartingText = stress::WithoutLineEnd(stress::kStartingConsole);
inline constexpr std::string_view kStartedPrefix = stress::BeforeNumber(stress::kStartedConsole);
inline constexpr std::string_view kEndedPrefix = stress::BeforeNumber(stress::kEndedConsole);
inline constexpr std::string_view kKilled3Text = stress::WithoutLineEnd(stress::kKilled3Console);
inline constexpr std::string_view kKilledText = stress::WithoutLineEnd(stress::kKilledConsole);
// RunLine takes everything after the prefix as the index, so text behind the number would turn
// good worker lines into unknown ones.
static_assert(stress::NumberLast(stress::kStartedConsole) &&
                  stress::NumberLast(stress::kEndedConsole),
              "a worker's console line ends in its index");

// The console machine: the Starting line, each worker's Started and Ended
// lines once each and in that order, then killed3 and the Killed line.
class ConsoleChecker {
 public:
  // The worker count must not be negative: the cast to size_t would turn -1 into an enormous
  // vector size.
  explicit ConsoleChecker(const RunShape &shape)
      : shape_(shape),
        started_(static_cast<std::size_t>(shape.workers), 0),
        endedAt_(static_cast<std::size_t>(shape.workers), 0) {}

  // n must be 1-based, because the vectors use 0 for "not seen yet". After a failure the phase
  // stays where it was, so the caller has to stop at the first one.
  MaybeFailure Line(std::size_t n, std::string_view content, bool ended) {
    if (MaybeFailure binary = BinaryByte(n, content, kConsoleName)) return binary;
    if (!ended) {
      return Failure{n,
                     "the console output ends inside line " + Quote(content) + " with no line end"};
    }
    const LineEnd end = SplitEnd(content);
    if (end.doubledCr || end.strayCr) {
      return Failure{n, "stray CR in console line " + Quote(content)};
    }
    const std::string_view text = end.text;
    // The text alone decides which line end is due, before the phase is looked at. So 'killed3'
    // with a bare LF is reported for its line end even when it also comes too early.
    const bool lastTwo = text == kKilled3Text || text == kKilledText;
    if (lastTwo && !end.crlf) {
      return Failure{n, Quote(text) +
                            " ends in a bare LF: the console's last two "
                            "lines end in CRLF"};
    }
    if (!lastTwo && end.crlf) {
      return Failure{n, "console line " + Quote(content) +
                            " ends in CRLF: only the last two lines do, the others "
                            "end in LF"};
    }

    switch (phase_) {
      case Phase::kDone:
        return Failure{n, "console line " + Quote(text) + " after the last line '" +
                              std::string(kKilledText) + "'"};
      case Phase::kStart:
        if (text != kStartingText) {
          return Failure{n, "the console's first line must be '" + std::string(kStartingText) +
                                "', found " + Quote(text)};
        }
        phase_ = Phase::kRun;
        return std::nullopt;
      case Phase::kAfterKilled3:
        if (text != kKilledText) {
          return Failure{n, "expected '" + std::string(kKilledText) +
                                "' right after 'killed3' (line " + std::to_string(killed3Line_) +
                                "), found " + Quote(text)};
        }
        phase_ = Phase::kDone;
        return std::nullopt;
      // The one phase that does not settle the line here; the other cases all return.
      case Phase::kRun:
        break;
    }
    return RunLine(n, text);
  }

  // `lines` is the number of lines read; an early end is reported at the
  // line after the last.
  MaybeFailure End(std::size_t lines) const {
    const std::size_t n = lines + 1;
    switch (phase_) {
      case Phase::kStart:
        return Failure{
            n, "the console output is empty: expected '" + std::string(kStartingText) + "'"};
      case Phase::kRun:
        return Failure{
            n, "the console output ends without 'killed3' and '" + std::string(kKilledText) + "'"};
      case Phase::kAfterKilled3:
        return Failure{n, "the console output ends without '" + std::string(kKilledText) +
                              "' after 'killed3'"};
      // The workers need no check here: this phase is reached only through 'killed3', which
      // RunLine accepts once all of them have ended.
      case Phase::kDone:
        break;
    }
    return std::nullopt;
  }

 private:
  // The phases are passed in this order, with no way back.
  enum class Phase { kStart, kRun, kAfterKilled3, kDone };

  // The run: workers' lines, then killed3.
  MaybeFailure RunLine(std::size_t n, std::string_view text) {
    if (text == kKilled3Text) {
      // Names the lowest-numbered unfinished worker. If worker 0 has ended and worker 1 has only
      // started, the message says that worker 1 has not ended.
      for (std::size_t i = 0; i < started_.size(); ++i) {
        if (started_[i] == 0 || endedAt_[i] == 0) {
          return Failure{n, "'killed3' while worker " + std::to_string(i) + " has " +
                                (started_[i] == 0 ? "not started" : "not ended")};
        }
      }
      killed3Line_ = n;
      phase_ = Phase::kAfterKilled3;
      return std::nullopt;
    }
    if (text == kKilledText) {
      return Failure{n, "'" + std::string(kKilledText) + "' without 'killed3' before it"};
    }
    if (text == kStartingText) {
      return Failure{n, "a second console line " + Quote(text)};
    }
    // substr clamps its length, so a line shorter than the prefix compares unequal instead of
    // throwing.
    const bool isStarted = text.substr(0, kStartedPrefix.size()) == kStartedPrefix;
    const bool isEnded = text.substr(0, kEndedPrefix.size()) == kEndedPrefix;
    long long index = 0;
    // The index is parsed only when a prefix matched, which keeps the substr position inside the
    // text.
    if ((!isStarted && !isEnded) ||
        !ParseIndex(text.substr(isStarted ? kStartedPrefix.size() : kEndedPrefix.size()), &index)) {
      return Failure{n, "unknown console line " + Quote(text)};
    }
    // Must come before the index is used on the vectors. With 50 workers, 49 passes and 50 fails.
    if (index < 0 || index >= shape_.workers) {
      return Failure{n, "worker index " + std::to_string(index) + " out of range 0.." +
                            std::to_string(shape_.workers - 1) + " in " + Quote(text)};
    }
    const auto i = static_cast<std::size_t>(index);
    const std::string who = "worker " + std::to_string(index);
    if (isStarted) {
      if (started_[i] != 0) {
        return Failure{n, "a second 'Started thread' line for " + who + " (the first is line " +
                              std::to_string(started_[i]) + ")"};
      }
      started_[i] = n;
    } else {
      // Only this worker's own lines are compared, so lines of different workers may interleave
      // freely.
      if (started_[i] == 0) {
        return Failure{n, "'Ended thread' for " + who + " before its 'Started thread'"};
      }
      if (endedAt_[i] != 0) {
        return Failure{n, "a second 'Ended thread' line for " + who + " (the first is line " +
                              std::to_string(endedAt_[i]) + ")"};
      }
      endedAt_[i] = n;
    }
    return std::nullopt;
  }

  // Only the worker count matters here; the operations leave no trace on the console.
  RunShape shape_;
  Phase phase_ = Phase::kStart;
  std::vector<std::size_t> started_;  // each worker's Started line, or 0
  std::vector<std::size_t> endedAt_;  // each worker's Ended line, or 0
  // Kept for the message about a wrong line after 'killed3'.
  std::size_t killed3Line_ = 0;
};

}  // namespace detail
}  // namespace rwlock_logcheck

#endif  // RWLOCK_STRESS_CONSOLE_CHECKER_H

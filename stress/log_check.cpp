// The log checker's run (log_check.h): the log, then the console output,
// each cut into lines (log_lines.h) and fed to its machine, the log's
// (log_checker.h, over the line grammar of log_grammar.h) or the console's
// (console_checker.h). Only the unfinished line and the machines'
// per-worker state are kept between pieces.
#include "stress/log_check.h"

#include <memory>
#include <utility>

#include "stress/console_checker.h"
#include "stress/log_checker.h"
#include "stress/log_lines.h"

namespace rwlock_logcheck {

using detail::ConsoleChecker;
using detail::Failure;
using detail::LineAssembler;
using detail::LogChecker;
using detail::MaybeFailure;

namespace {

// Takes a run's log and then its console output through the same path: bytes go to a line
// assembler, whole lines to that input's machine, and the first failure into one shared result. A
// stage that only moves forward says which input is open, and calls that come too late change
// nothing and return the verdict so far. The console calls end the log themselves if it is still
// open, so the log is judged first in any case.
bool ValidShape(const RunShape &shape) { return shape.workers >= 1 && shape.operations >= 1; }

}  // namespace

// ---- The run ------------------------------------------------------------------

struct RunChecker::State {
  // The machines are built for a valid shape only; an invalid one leaves the
  // verdict unsound from the start and nothing is looked at.
  static RunShape Usable(const RunShape &shape) {
    // The machines are members and get built even for a bad shape, so they receive a harmless 1 by
    // 1 instead of, say, a negative worker count.
    return ValidShape(shape) ? shape : RunShape{1, 1};
  }

  // For a bad shape the result's line stays 0, since no input line is at fault.
  explicit State(const RunShape &shape) : log(Usable(shape)), console(Usable(shape)) {
    if (!ValidShape(shape)) {
      result.sound = false;
      result.message = "the run's shape needs at least one worker and one operation";
    }
  }

  // Overwrites the result, so it may be called only while the run is still sound; otherwise the
  // first failure would be lost.
  void Fail(Input input, Failure failure) {
    result.sound = false;
    result.input = input;
    result.line = failure.line;
    result.message = std::move(failure.message);
  }

  enum class Stage { kLog, kConsole, kDone };
  Stage stage = Stage::kLog;
  LogChecker log;
  LineAssembler logLines{detail::kLogName};
  ConsoleChecker console;
  LineAssembler consoleLines{detail::kConsoleName};
  CheckResult result;
};

RunChecker::RunChecker(const RunShape &shape) : state_(std::make_unique<State>(shape)) {}

// Defined here because unique_ptr needs the complete State to delete it.
RunChecker::~RunChecker() = default;

bool RunChecker::FeedLog(std::string_view bytes) {
  State &s = *state_;
  if (!s.result.sound || s.stage != State::Stage::kLog) return s.result.sound;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return detail::CheckLogLine(s.log, n, content, ended);
  };
  if (MaybeFailure failure = s.logLines.Feed(bytes, line)) {
    s.Fail(Input::kLog, std::move(*failure));
  }
  return s.result.sound;
}

bool RunChecker::EndLog() {
  State &s = *state_;
  if (s.stage != State::Stage::kLog) return s.result.sound;
  // Moved on before the verdict is looked at, so a broken log is closed too and a second call does
  // not run the end checks again.
  s.stage = State::Stage::kConsole;
  if (!s.result.sound) return false;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return detail::CheckLogLine(s.log, n, content, ended);
  };
  // The assembler ends first, as it may still hold an unfinished line; the machine's own end check
  // runs only if that line passed.
  MaybeFailure failure = s.logLines.End(line);
  if (!failure) failure = s.log.End(s.logLines.number());
  if (failure) {
    s.Fail(Input::kLog, std::move(*failure));
    return false;
  }
  // Copied only for a sound log; after a log failure the counts in the result stay 0.
  s.result.counts = s.log.counts();
  return true;
}

bool RunChecker::FeedConsole(std::string_view bytes) {
  State &s = *state_;
  // The return value can be dropped, as the next line reads the verdict from the result.
  if (s.stage == State::Stage::kLog) EndLog();
  if (!s.result.sound || s.stage != State::Stage::kConsole) return s.result.sound;
  // Stays false when the log failed, which tells a console that was never looked at from one that
  // was checked.
  s.result.consoleChecked = true;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return s.console.Line(n, content, ended);
  };
  if (MaybeFailure failure = s.consoleLines.Feed(bytes, line)) {
    s.Fail(Input::kConsole, std::move(*failure));
  }
  return s.result.sound;
}

// Without any FeedConsole before it, this checks an empty console output, which is unsound because
// the first line is missing.
bool RunChecker::EndConsole() {
  State &s = *state_;
  if (s.stage == State::Stage::kLog) EndLog();
  if (!s.result.sound || s.stage != State::Stage::kConsole) return s.result.sound;
  s.stage = State::Stage::kDone;
  s.result.consoleChecked = true;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return s.console.Line(n, content, ended);
  };
  MaybeFailure failure = s.consoleLines.End(line);
  if (!failure) failure = s.console.End(s.consoleLines.number());
  if (failure) {
    s.Fail(Input::kConsole, std::move(*failure));
    return false;
  }
  return true;
}

// The reference points into the checker's state: it changes with later calls and must not outlive
// the checker.
const CheckResult &RunChecker::result() const { return state_->result; }

// An absent console is skipped, while an empty one is checked and fails. The returned bools can be
// ignored, since calls after a failure do nothing, and the result is copied out before the local
// checker goes away.
CheckResult CheckRun(std::string_view log, std::optional<std::string_view> console,
                     const RunShape &shape) {
  RunChecker checker(shape);
  checker.FeedLog(log);
  checker.EndLog();
  if (console) {
    checker.FeedConsole(*console);
    checker.EndConsole();
  }
  return checker.result();
}

}  // namespace rwlock_logcheck

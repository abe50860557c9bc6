// The log machine (stress/log_check.cpp), fed one line at a time.
//
// The log machine follows the main thread's lines (ready line, the block of
// creating lines, the Killing line, killed1 and killed2), each worker's
// operations, and the data lock's windows:
//   - a read window runs from a reader's Working line to its Stopping line
//     (for ReadToWrite: from ReadToWrite:Read:Working to Upgrading);
//   - a write window runs from **Write:Working (or Upgraded) to
//     **Write:Stopping (or ReadToWrite:Write:Stopping).
// Between Upgrading and Upgraded a worker is in no window: how the lock
// gets it from its read hold to the write hold is the lock's business.
//
// Write banners belong to the one open write window. Read banners carry no
// index, so they are matched to read windows: when a read window closes it
// takes the earliest unmatched banner that stands after its Working line.
// Taking windows in the order in which they close and each time the earliest
// banner that fits is an exact matching for intervals and points, so a log
// fails only when no assignment of banners to windows exists, and it fails
#ifndef RWLOCK_STRESS_LOG_CHECKER_H
#define RWLOCK_STRESS_LOG_CHECKER_H

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stress/log_check.h"
#include "stress/log_grammar.h"
#include "stress/log_lines.h"

namespace rwlock_logcheck {
namespace detail {

class LogChecker {
 public:
  explicit LogChecker(const RunShape &shape)
      : shape_(shape), workers_(static_cast<std::size_t>(shape.workers)) {}

  MaybeFailure Line(std::size_t n, std::string_view text) {
    std::string why;
    const std::optional<Classified> line = ClassifyLogLine(text, shape_.workers, &why);
    if (!line) return Failure{n, why};
    switch (phase_) {
      case Phase::kReady:
        if (line->kind != Kind::kReady) {
          return Failure{
              n, "the first line must be '" + std::string(kReadyText) + "', found " + Quote(text)};
        }
        readyLine_ = n;
        phase_ = Phase::kCreating;
        return std::nullopt;
      case Phase::kCreating:
        if (line->kind == Kind::kCreating) {
          if (++creating_ == shape_.workers) phase_ = Phase::kRun;
          return std::nullopt;
        }
        if (IsWorkerLine(line->kind) || IsBanner(line->kind)) {
          return Failure{n, "worker line " + Quote(text) + " before the " +
                                Ordinal(shape_.workers) + " creating line (" +
                                std::to_string(creating_) + " so far)"};
        }
        return Failure{n, "expected creating line " + std::to_string(creating_ + 1) + " of " +
                              std::to_string(shape_.workers) +
                              " (the creating lines stand in one block after the "
                              "ready line), found " +
                              Quote(text)};
      case Phase::kRun:
        return RunLine(n, text, *line);
      case Phase::kAfterKilled1:
        if (line->kind != Kind::kKilled2) {
          return Failure{n, "expected 'killed2' right after 'killed1' (line " +
                                std::to_string(killed1Line_) +
                                "): they are the last two lines, found " + Quote(text)};
        }
        phase_ = Phase::kAfterKilled2;
        return std::nullopt;
      case Phase::kAfterKilled2:
        return Failure{n, "line " + Quote(text) +
                              " after 'killed2': 'killed1' and 'killed2' must be "
                              "the last two lines"};
    }
    return std::nullopt;
  }

  // `lines` is the number of lines read; an early end is reported at the
  // line after the last.
  MaybeFailure End(std::size_t lines) {
    const std::size_t n = lines + 1;
    switch (phase_) {
      case Phase::kReady:
        return Failure{n, "the log is empty: expected '" + std::string(kReadyText) + "'"};
      case Phase::kCreating:
        return Failure{n, "the log ends after " + std::to_string(creating_) + " of " +
                              std::to_string(shape_.workers) + " creating lines"};
      case Phase::kRun:
        if (MaybeFailure unfinished = Unfinished(n, "the log ends")) return unfinished;
        if (killingLine_ == 0) {
          return Failure{n, "the log ends without the line '" + std::string(kKillingText) + "'"};
        }
        return Failure{n,
                       "the log ends without 'killed1' and 'killed2' as its last "
                       "two lines"};
      case Phase::kAfterKilled1:
        return Failure{n, "the log ends without 'killed2' after 'killed1' (line " +
                              std::to_string(killed1Line_) + ")"};
      case Phase::kAfterKilled2:
        break;
    }
    return std::nullopt;
  }

  const OperationCounts &counts() const { return counts_; }

 private:
  enum class Phase { kReady, kCreating, kRun, kAfterKilled1, kAfterKilled2 };

  struct Worker {
    Op op = Op::kNone;
    std::size_t nextStep = 0;
    std::size_t opLine = 0;          // the operation's Start line
    std::size_t readWindowLine = 0;  // its open read window's Working line, or 0
    int done = 0;
  };

  static std::string Ordinal(int n) {
    const int lastTwo = n % 100;
    const int last = n % 10;
    const char *suffix = "th";
    if (lastTwo < 11 || lastTwo > 13) {
      if (last == 1) suffix = "st";
      if (last == 2) suffix = "nd";
      if (last == 3) suffix = "rd";
    }
    return std::to_string(n) + suffix;
  }

  static std::string At(std::size_t line) { return "line " + std::to_string(line); }

  MaybeFailure RunLine(std::size_t n, std::string_view text, const Classified &line) {
    switch (line.kind) {
      case Kind::kReady:
        return Failure{n, "a second ready line (the first is " + At(readyLine_) + ")"};
      case Kind::kCreating:
        return Failure{n, "creating line " + std::to_string(shape_.workers + 1) +
                              ": there are exactly " + std::to_string(shape_.workers) +
                              ", in one block after the ready line"};
      case Kind::kKilling:
        if (killingLine_ != 0) {
          return Failure{n, "a second Killing line (the first is " + At(killingLine_) + ")"};
        }
        killingLine_ = n;
        return std::nullopt;
      case Kind::kKilled1:
        return Killed1(n);
      case Kind::kKilled2:
        return Failure{n, "'killed2' without 'killed1' right before it"};
      case Kind::kReadBanner:
        return ReadBanner(n);
      case Kind::kWriteBanner:
        return WriteBanner(n);
      default:
        return WorkerLine(n, text, line.kind, line.index);
    }
  }

  MaybeFailure Killed1(std::size_t n) {
    if (killingLine_ == 0) {
      return Failure{n, "'killed1' without the line '" + std::string(kKillingText) + "' before it"};
    }
    if (MaybeFailure unfinished = Unfinished(n, "'killed1' stands")) return unfinished;
    // Every window has closed with its banner, so the banners add up; this
    // is the count that the matching keeps.
    if (readBanners_ != counts_.reads + counts_.upgrades ||
        writeBanners_ != counts_.writes + counts_.upgrades) {
      return Failure{n,
                     "banner counts do not match the operations: " + std::to_string(readBanners_) +
                         " READ and " + std::to_string(writeBanners_) + " WRITE banners"};
    }
    killed1Line_ = n;
    phase_ = Phase::kAfterKilled1;
    return std::nullopt;
  }

  // The first worker that has not finished all of its operations.
  MaybeFailure Unfinished(std::size_t n, const std::string &what) {
    for (std::size_t i = 0; i < workers_.size(); ++i) {
      const Worker &w = workers_[i];
      if (w.op != Op::kNone) {
        return Failure{n, what + " while worker " + std::to_string(i) + " is inside its " +
                              NameOf(w.op) + " operation begun at " + At(w.opLine) +
                              " (operation " + std::to_string(w.done + 1) + " of " +
                              std::to_string(shape_.operations) + ")"};
      }
      if (w.done != shape_.operations) {
        return Failure{n, what + " while worker " + std::to_string(i) + " has done " +
                              std::to_string(w.done) + " of its " +
                              std::to_string(shape_.operations) + " operations"};
      }
    }
    return std::nullopt;
  }

  std::string WriterWindow() const {
    return "worker " + std::to_string(writer_) + "'s write window (opened at " + At(writerLine_) +
           ")";
  }

  MaybeFailure ReadBanner(std::size_t n) {
    if (writer_ >= 0) {
      return Failure{
          n, "a READ banner inside " + WriterWindow() + ": no reader may hold the lock there"};
    }
    if (openReaders_ == 0) {
      return Failure{n, "a READ banner while no worker is inside a read window"};
    }
    if (pendingReadBanners_.size() + 1 > openReaders_) {
      return Failure{n, "a READ banner too many: " + std::to_string(openReaders_) +
                            " read window(s) open and each already has its banner"};
    }
    pendingReadBanners_.push_back(n);
    ++readBanners_;
    return std::nullopt;
  }

  MaybeFailure WriteBanner(std::size_t n) {
    if (writer_ < 0) {
      return Failure{n, "a WRITE banner while no worker is inside a write window"};
    }
    if (writerBannerLine_ != 0) {
      return Failure{n, "a second WRITE banner in " + WriterWindow() + "; its banner is at " +
                            At(writerBannerLine_)};
    }
    writerBannerLine_ = n;
    ++writeBanners_;
    return std::nullopt;
  }

  MaybeFailure WorkerLine(std::size_t n, std::string_view text, Kind kind, int index) {
    Worker &w = workers_[static_cast<std::size_t>(index)];
    const std::string who = "worker " + std::to_string(index);

    if (IsHolderLine(kind) && writer_ >= 0 && writer_ != index) {
      return Failure{n, "exclusion broken: " + Quote(text) + " of " + who + " stands inside " +
                            WriterWindow()};
    }

    if (w.op == Op::kNone) {
      Op op = Op::kNone;
      if (kind == Kind::kReadStart) op = Op::kRead;
      if (kind == Kind::kWriteStart) op = Op::kWrite;
      if (kind == Kind::kRtwStart) op = Op::kUpgrade;
      if (op == Op::kNone) {
        return Failure{n, who + " is between operations and must begin one ('" +
                              WorkerText(Kind::kReadStart, index) + "', '" +
                              WorkerText(Kind::kWriteStart, index) + "' or '" +
                              WorkerText(Kind::kRtwStart, index) + "'), found " + Quote(text)};
      }
      if (w.done == shape_.operations) {
        return Failure{n, who + " begins operation " + std::to_string(w.done + 1) +
                              " but performs exactly " + std::to_string(shape_.operations)};
      }
      w.op = op;
      w.opLine = n;
      w.nextStep = 1;
    } else {
      const Kind expected = StepsOf(w.op)[w.nextStep];
      if (kind != expected) {
        return Failure{n, who + "'s " + NameOf(w.op) + " operation begun at " + At(w.opLine) +
                              " goes on with '" + WorkerText(expected, index) + "', found " +
                              Quote(text)};
      }
      ++w.nextStep;
    }

    switch (kind) {
      case Kind::kReadWorking:
      case Kind::kRtwWorking:
        w.readWindowLine = n;
        ++openReaders_;
        break;
      case Kind::kReadStopping:
      case Kind::kRtwUpgrading: {
        // The earliest unmatched banner after this window's Working line.
        const auto banner = std::upper_bound(pendingReadBanners_.begin(), pendingReadBanners_.end(),
                                             w.readWindowLine);
        if (banner == pendingReadBanners_.end()) {
          return Failure{n, who + " leaves its read window (opened at " + At(w.readWindowLine) +
                                ") with no READ banner inside it left for it"};
        }
        pendingReadBanners_.erase(banner);
        w.readWindowLine = 0;
        --openReaders_;
        break;
      }
      case Kind::kWriteWorking:
      case Kind::kRtwUpgraded:
        for (std::size_t i = 0; i < workers_.size(); ++i) {
          if (workers_[i].readWindowLine != 0) {
            return Failure{n, "exclusion broken: " + who +
                                  " enters its write window "
                                  "while worker " +
                                  std::to_string(i) + " is inside its read window (opened at " +
                                  At(workers_[i].readWindowLine) + ")"};
          }
        }
        writer_ = index;
        writerLine_ = n;
        writerBannerLine_ = 0;
        break;
      case Kind::kWriteStopping:
      case Kind::kRtwStopping:
        if (writerBannerLine_ == 0) {
          return Failure{n, who + " leaves its write window (opened at " + At(writerLine_) +
                                ") without its WRITE banner"};
        }
        writer_ = -1;
        break;
      case Kind::kReadDone:
      case Kind::kWriteDone:
      case Kind::kRtwDone:
        if (w.op == Op::kRead) ++counts_.reads;
        if (w.op == Op::kWrite) ++counts_.writes;
        if (w.op == Op::kUpgrade) ++counts_.upgrades;
        ++w.done;
        w.op = Op::kNone;
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  RunShape shape_;
  Phase phase_ = Phase::kReady;
  int creating_ = 0;
  std::size_t readyLine_ = 0;
  std::size_t killingLine_ = 0;
  std::size_t killed1Line_ = 0;

  std::vector<Worker> workers_;
  std::size_t openReaders_ = 0;
  std::vector<std::size_t> pendingReadBanners_;  // unmatched, ascending
  int writer_ = -1;
  std::size_t writerLine_ = 0;
  std::size_t writerBannerLine_ = 0;

  long readBanners_ = 0;
  long writeBanners_ = 0;
  OperationCounts counts_;
};

// One line of the log, with its line end, before the log machine sees it.
inline MaybeFailure CheckLogLine(LogChecker &checker, std::size_t n, std::string_view content,
                                 bool ended) {
  if (MaybeFailure binary = BinaryByte(n, content, kLogName)) return binary;
  if (!ended) {
    return Failure{n, "the log ends inside line " + Quote(content) + ": every line ends in CRLF"};
  }
  const LineEnd end = SplitEnd(content);
  if (!end.crlf) {
    return Failure{n, "bare LF ending " + Quote(content) + ": log lines end in CRLF"};
  }
  if (end.doubledCr) {
    return Failure{n,
                   "doubled CR ending " + Quote(content) + ": log lines end in exactly one CRLF"};
  }
  if (end.strayCr) {
    return Failure{
        n, "stray CR inside " + Quote(content) + ": a log line's only CR is the one of its CRLF"};
  }
  return checker.Line(n, end.text);
}

}  // namespace detail
}  // namespace rwlock_logcheck

#endif  // RWLOCK_STRESS_LOG_CHECKER_H

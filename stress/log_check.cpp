// The log checker: a line assembler that takes its input in pieces and is
// exact about line ends and line lengths, a classifier for the line texts,
// and two state machines, one for the log and one for the console output.
// Only the unfinished line and the machines' per-worker state are kept
// between pieces.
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
// at the first line from which none can exist.
#include "stress/log_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "stress/log_texts.h"

namespace rwlock_logcheck {
namespace {

struct Failure {
  std::size_t line;
  std::string message;
};

using MaybeFailure = std::optional<Failure>;

// A line's text in quotes, control bytes and non-ASCII bytes escaped, cut
// short if it is long.
std::string Quote(std::string_view text) {
  constexpr std::size_t kMaxShown = 100;
  std::string out = "'";
  std::size_t shown = 0;
  for (char c : text) {
    if (shown == kMaxShown) {
      out += "...";
      break;
    }
    ++shown;
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

constexpr const char *kLogName = "a log";
constexpr const char *kConsoleName = "the console output";

// A byte that no line of a run holds: a control byte other than the carriage
// return, or a byte outside ASCII. Reports the first one in `content`, or
// nothing when the content is text.
MaybeFailure BinaryByte(std::size_t n, std::string_view content, const char *input) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto byte = static_cast<unsigned char>(content[i]);
    if (byte == '\r' || (byte >= 0x20 && byte < 0x7f)) continue;
    return Failure{n, "binary data: byte " + Quote(content.substr(i, 1)) + " at column " +
                          std::to_string(i + 1) + " of " + Quote(content) + "; " + input +
                          " is lines of ASCII text"};
  }
  return std::nullopt;
}

// Cuts bytes fed in pieces, cut anywhere, into lines at line feeds, holding
// only the unfinished line between pieces. A line's `content` is everything
// before its line feed (carriage returns included); `ended` is false for a
// last line that has no line feed. A line longer than kMaxLineBytes is
// reported as soon as its first kMaxLineBytes + 1 bytes are in (as binary
// data if those hold a byte that no text line holds).
class LineAssembler {
 public:
  // `input` names the input in messages: "a log", "the console output".
  explicit LineAssembler(const char *input) : input_(input) {}

  // Calls `line(number, content, ended)` with ended true for each line that
  // the bytes finish, and stops at the first failure that it returns.
  template <typename OnLine>
  MaybeFailure Feed(std::string_view bytes, OnLine &&line) {
    while (!bytes.empty()) {
      // Look for the line feed only as far as the line may go.
      const std::size_t room = kMaxLineBytes - partial_.size();
      const std::size_t lf = bytes.substr(0, room + 1).find('\n');
      const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf;
      if (take > room) return TooLong(bytes);
      if (lf == std::string_view::npos) {
        partial_.append(bytes);
        return std::nullopt;
      }
      ++number_;
      std::string_view content = bytes.substr(0, lf);
      if (!partial_.empty()) {
        partial_.append(content);
        content = partial_;
      }
      MaybeFailure failure = line(number_, content, true);
      partial_.clear();
      if (failure) return failure;
      bytes.remove_prefix(lf + 1);
    }
    return std::nullopt;
  }

  // The end of the input: a last line without a line feed goes to `line`
  // with ended false.
  template <typename OnLine>
  MaybeFailure End(OnLine &&line) {
    if (partial_.empty()) return std::nullopt;
    ++number_;
    MaybeFailure failure = line(number_, std::string_view(partial_), false);
    partial_.clear();
    return failure;
  }

  // The number of lines handed out so far.
  std::size_t number() const { return number_; }

 private:
  // `bytes` continue the unfinished line past the limit.
  Failure TooLong(std::string_view bytes) const {
    std::string start = partial_;
    start.append(bytes.substr(0, kMaxLineBytes + 1 - start.size()));
    if (MaybeFailure binary = BinaryByte(number_ + 1, start, input_)) return *binary;
    return Failure{number_ + 1, "line longer than " + std::to_string(kMaxLineBytes) +
                                    " bytes, beginning " + Quote(start) +
                                    ": no line of a run is that long"};
  }

  const char *input_;
  std::string partial_;  // at most kMaxLineBytes
  std::size_t number_ = 0;
};

// How a line's content (the bytes before its line feed) ends.
struct LineEnd {
  std::string_view text;   // without the one carriage return before the LF
  bool crlf = false;       // one carriage return stood before the LF
  bool doubledCr = false;  // more than one did
  bool strayCr = false;    // a carriage return stands inside the text
};

LineEnd SplitEnd(std::string_view content) {
  LineEnd end;
  end.text = content;
  if (!end.text.empty() && end.text.back() == '\r') {
    end.crlf = true;
    end.text.remove_suffix(1);
    if (!end.text.empty() && end.text.back() == '\r') end.doubledCr = true;
  }
  end.strayCr = !end.doubledCr && end.text.find('\r') != std::string_view::npos;
  return end;
}

// Parses an index as the stress program prints it: plain signed decimal,
// no sign but a leading minus, no leading zeros.
bool ParseIndex(std::string_view digits, long long *value) {
  bool negative = false;
  if (!digits.empty() && digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 10) return false;
  if (digits.front() == '0' && (digits.size() > 1 || negative)) return false;
  long long v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = negative ? -v : v;
  return true;
}

// ---- Log lines --------------------------------------------------------------

enum class Kind {
  kReady,
  kCreating,
  kKilling,
  kKilled1,
  kKilled2,
  kReadBanner,
  kWriteBanner,
  // Worker lines, with an index.
  kReadStart,
  kReadWorking,
  kReadStopping,
  kReadDone,
  kWriteStart,
  kWriteWorking,
  kWriteStopping,
  kWriteDone,
  kRtwStart,
  kRtwWorking,
  kRtwUpgrading,
  kRtwUpgraded,
  kRtwStopping,
  kRtwDone,
};

constexpr std::string_view kReadyText = stress::WithoutLineEnd(stress::kReadyLine);
constexpr std::string_view kCreatingText = stress::WithoutLineEnd(stress::kCreatingLine);
constexpr std::string_view kKillingText = stress::WithoutLineEnd(stress::kKillingLine);
constexpr std::string_view kKilled1Text = stress::WithoutLineEnd(stress::kKilled1Line);
constexpr std::string_view kKilled2Text = stress::WithoutLineEnd(stress::kKilled2Line);
constexpr std::string_view kReadBannerText = stress::WithoutLineEnd(stress::kReadBannerLine);
constexpr std::string_view kWriteBannerText = stress::WithoutLineEnd(stress::kWriteBannerLine);

struct FixedLine {
  Kind kind;
  std::string_view text;
};

constexpr std::array<FixedLine, 7> kFixedLines = {{
    {Kind::kReady, kReadyText},
    {Kind::kCreating, kCreatingText},
    {Kind::kKilling, kKillingText},
    {Kind::kKilled1, kKilled1Text},
    {Kind::kKilled2, kKilled2Text},
    {Kind::kReadBanner, kReadBannerText},
    {Kind::kWriteBanner, kWriteBannerText},
}};

// A worker line is its prefix followed directly by the index.
struct WorkerPattern {
  Kind kind;
  std::string_view prefix;
};

// The worker line of `kind` whose text is `format`: the index is its last
// part.
constexpr WorkerPattern Pattern(Kind kind, std::string_view format) {
  return WorkerPattern{kind, stress::BeforeNumber(format)};
}

constexpr std::array<WorkerPattern, 14> kWorkerPatterns = {{
    Pattern(Kind::kReadStart, stress::kReadStartLine),
    Pattern(Kind::kReadWorking, stress::kReadWorkingLine),
    Pattern(Kind::kReadStopping, stress::kReadStoppingLine),
    Pattern(Kind::kReadDone, stress::kReadDoneLine),
    Pattern(Kind::kWriteStart, stress::kWriteStartLine),
    Pattern(Kind::kWriteWorking, stress::kWriteWorkingLine),
    Pattern(Kind::kWriteStopping, stress::kWriteStoppingLine),
    Pattern(Kind::kWriteDone, stress::kWriteDoneLine),
    Pattern(Kind::kRtwStart, stress::kReadToWriteStartLine),
    Pattern(Kind::kRtwWorking, stress::kReadToWriteWorkingLine),
    Pattern(Kind::kRtwUpgrading, stress::kReadToWriteUpgradingLine),
    Pattern(Kind::kRtwUpgraded, stress::kReadToWriteUpgradedLine),
    Pattern(Kind::kRtwStopping, stress::kReadToWriteStoppingLine),
    Pattern(Kind::kRtwDone, stress::kReadToWriteDoneLine),
}};

static_assert(stress::NumberLast(stress::kReadStartLine) &&
                  stress::NumberLast(stress::kReadWorkingLine) &&
                  stress::NumberLast(stress::kReadStoppingLine) &&
                  stress::NumberLast(stress::kReadDoneLine) &&
                  stress::NumberLast(stress::kWriteStartLine) &&
                  stress::NumberLast(stress::kWriteWorkingLine) &&
                  stress::NumberLast(stress::kWriteStoppingLine) &&
                  stress::NumberLast(stress::kWriteDoneLine) &&
                  stress::NumberLast(stress::kReadToWriteStartLine) &&
                  stress::NumberLast(stress::kReadToWriteWorkingLine) &&
                  stress::NumberLast(stress::kReadToWriteUpgradingLine) &&
                  stress::NumberLast(stress::kReadToWriteUpgradedLine) &&
                  stress::NumberLast(stress::kReadToWriteStoppingLine) &&
                  stress::NumberLast(stress::kReadToWriteDoneLine),
              "a worker line's index stands last, before its line end");

std::string_view PrefixOf(Kind kind) {
  for (const WorkerPattern &p : kWorkerPatterns) {
    if (p.kind == kind) return p.prefix;
  }
  return {};
}

std::string WorkerText(Kind kind, int index) {
  return std::string(PrefixOf(kind)) + std::to_string(index);
}

// The form of a worker line, for messages: "Read:Done%d".
std::string WorkerForm(Kind kind) { return std::string(PrefixOf(kind)) + "%d"; }

struct Classified {
  Kind kind;
  int index;  // worker lines only
};

// Classifies one log line's text, or explains why it is no log line.
std::optional<Classified> ClassifyLogLine(std::string_view text, int workers, std::string *why) {
  for (const FixedLine &f : kFixedLines) {
    if (text == f.text) return Classified{f.kind, 0};
  }
  for (const WorkerPattern &p : kWorkerPatterns) {
    if (text.substr(0, p.prefix.size()) != p.prefix) continue;
    long long index = 0;
    if (!ParseIndex(text.substr(p.prefix.size()), &index)) break;
    if (index < 0 || index >= workers) {
      *why = "worker index " + std::to_string(index) + " out of range 0.." +
             std::to_string(workers - 1) + " in " + Quote(text);
      return std::nullopt;
    }
    return Classified{p.kind, static_cast<int>(index)};
  }
  // Not a log line. If it begins like one, say which form it misses.
  const WorkerPattern *closest = nullptr;
  std::size_t closestStem = 0;
  for (const WorkerPattern &p : kWorkerPatterns) {
    std::string_view stem = p.prefix;
    if (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    if (text.substr(0, stem.size()) == stem && stem.size() > closestStem) {
      closest = &p;
      closestStem = stem.size();
    }
  }
  if (closest != nullptr) {
    *why = "malformed worker line " + Quote(text) + ": expected the form '" +
           WorkerForm(closest->kind) + "'";
    if (closest->prefix.back() != ' ') {
      *why += " (no blank before the index)";
    } else {
      *why += " (one blank before the index)";
    }
    *why += ", the index in plain decimal";
  } else {
    *why = "unknown line " + Quote(text);
  }
  return std::nullopt;
}

bool IsWorkerLine(Kind kind) { return kind >= Kind::kReadStart; }

bool IsBanner(Kind kind) { return kind == Kind::kReadBanner || kind == Kind::kWriteBanner; }

// Lines that a worker writes while it has a hold on the data lock.
bool IsHolderLine(Kind kind) {
  switch (kind) {
    case Kind::kReadWorking:
    case Kind::kReadStopping:
    case Kind::kWriteWorking:
    case Kind::kWriteStopping:
    case Kind::kRtwWorking:
    case Kind::kRtwUpgrading:
    case Kind::kRtwUpgraded:
    case Kind::kRtwStopping:
      return true;
    default:
      return false;
  }
}

enum class Op { kNone, kRead, kWrite, kUpgrade };

// The indexed lines of one operation, in order; banners are checked against
// the windows, not here.
const std::vector<Kind> &StepsOf(Op op) {
  static const std::vector<Kind> kNone;
  static const std::vector<Kind> kRead = {Kind::kReadStart, Kind::kReadWorking, Kind::kReadStopping,
                                          Kind::kReadDone};
  static const std::vector<Kind> kWrite = {Kind::kWriteStart, Kind::kWriteWorking,
                                           Kind::kWriteStopping, Kind::kWriteDone};
  static const std::vector<Kind> kUpgrade = {Kind::kRtwStart,     Kind::kRtwWorking,
                                             Kind::kRtwUpgrading, Kind::kRtwUpgraded,
                                             Kind::kRtwStopping,  Kind::kRtwDone};
  switch (op) {
    case Op::kRead:
      return kRead;
    case Op::kWrite:
      return kWrite;
    case Op::kUpgrade:
      return kUpgrade;
    case Op::kNone:
      break;
  }
  return kNone;
}

const char *NameOf(Op op) {
  switch (op) {
    case Op::kRead:
      return "read";
    case Op::kWrite:
      return "write";
    case Op::kUpgrade:
      return "ReadToWrite";
    case Op::kNone:
      break;
  }
  return "no";
}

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
MaybeFailure CheckLogLine(LogChecker &checker, std::size_t n, std::string_view content,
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

// ---- Console ------------------------------------------------------------------

constexpr std::string_view kStartingText = stress::WithoutLineEnd(stress::kStartingConsole);
constexpr std::string_view kStartedPrefix = stress::BeforeNumber(stress::kStartedConsole);
constexpr std::string_view kEndedPrefix = stress::BeforeNumber(stress::kEndedConsole);
constexpr std::string_view kKilled3Text = stress::WithoutLineEnd(stress::kKilled3Console);
constexpr std::string_view kKilledText = stress::WithoutLineEnd(stress::kKilledConsole);
static_assert(stress::NumberLast(stress::kStartedConsole) &&
                  stress::NumberLast(stress::kEndedConsole),
              "a worker's console line ends in its index");

// The console machine: the Starting line, each worker's Started and Ended
// lines once each and in that order, then killed3 and the Killed line.
class ConsoleChecker {
 public:
  explicit ConsoleChecker(const RunShape &shape)
      : shape_(shape),
        started_(static_cast<std::size_t>(shape.workers), 0),
        endedAt_(static_cast<std::size_t>(shape.workers), 0) {}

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
      case Phase::kDone:
        break;
    }
    return std::nullopt;
  }

 private:
  enum class Phase { kStart, kRun, kAfterKilled3, kDone };

  // The run: workers' lines, then killed3.
  MaybeFailure RunLine(std::size_t n, std::string_view text) {
    if (text == kKilled3Text) {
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
    const bool isStarted = text.substr(0, kStartedPrefix.size()) == kStartedPrefix;
    const bool isEnded = text.substr(0, kEndedPrefix.size()) == kEndedPrefix;
    long long index = 0;
    if ((!isStarted && !isEnded) ||
        !ParseIndex(text.substr(isStarted ? kStartedPrefix.size() : kEndedPrefix.size()), &index)) {
      return Failure{n, "unknown console line " + Quote(text)};
    }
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

  RunShape shape_;
  Phase phase_ = Phase::kStart;
  std::vector<std::size_t> started_;  // each worker's Started line, or 0
  std::vector<std::size_t> endedAt_;  // each worker's Ended line, or 0
  std::size_t killed3Line_ = 0;
};

bool ValidShape(const RunShape &shape) { return shape.workers >= 1 && shape.operations >= 1; }

}  // namespace

// ---- The run ------------------------------------------------------------------

struct RunChecker::State {
  // The machines are built for a valid shape only; an invalid one leaves the
  // verdict unsound from the start and nothing is looked at.
  static RunShape Usable(const RunShape &shape) {
    return ValidShape(shape) ? shape : RunShape{1, 1};
  }

  explicit State(const RunShape &shape) : log(Usable(shape)), console(Usable(shape)) {
    if (!ValidShape(shape)) {
      result.sound = false;
      result.message = "the run's shape needs at least one worker and one operation";
    }
  }

  void Fail(Input input, Failure failure) {
    result.sound = false;
    result.input = input;
    result.line = failure.line;
    result.message = std::move(failure.message);
  }

  enum class Stage { kLog, kConsole, kDone };
  Stage stage = Stage::kLog;
  LogChecker log;
  LineAssembler logLines{kLogName};
  ConsoleChecker console;
  LineAssembler consoleLines{kConsoleName};
  CheckResult result;
};

RunChecker::RunChecker(const RunShape &shape) : state_(std::make_unique<State>(shape)) {}

RunChecker::~RunChecker() = default;

bool RunChecker::FeedLog(std::string_view bytes) {
  State &s = *state_;
  if (!s.result.sound || s.stage != State::Stage::kLog) return s.result.sound;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return CheckLogLine(s.log, n, content, ended);
  };
  if (MaybeFailure failure = s.logLines.Feed(bytes, line)) {
    s.Fail(Input::kLog, std::move(*failure));
  }
  return s.result.sound;
}

bool RunChecker::EndLog() {
  State &s = *state_;
  if (s.stage != State::Stage::kLog) return s.result.sound;
  s.stage = State::Stage::kConsole;
  if (!s.result.sound) return false;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return CheckLogLine(s.log, n, content, ended);
  };
  MaybeFailure failure = s.logLines.End(line);
  if (!failure) failure = s.log.End(s.logLines.number());
  if (failure) {
    s.Fail(Input::kLog, std::move(*failure));
    return false;
  }
  s.result.counts = s.log.counts();
  return true;
}

bool RunChecker::FeedConsole(std::string_view bytes) {
  State &s = *state_;
  if (s.stage == State::Stage::kLog) EndLog();
  if (!s.result.sound || s.stage != State::Stage::kConsole) return s.result.sound;
  s.result.consoleChecked = true;
  const auto line = [&s](std::size_t n, std::string_view content, bool ended) {
    return s.console.Line(n, content, ended);
  };
  if (MaybeFailure failure = s.consoleLines.Feed(bytes, line)) {
    s.Fail(Input::kConsole, std::move(*failure));
  }
  return s.result.sound;
}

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

const CheckResult &RunChecker::result() const { return state_->result; }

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

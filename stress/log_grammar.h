// The grammar of the log's lines (stress/log_check.cpp): the kinds of line
// that rwlock_stress writes, read from its own texts (stress/log_texts.h),
// a classifier that names a line's kind and worker index or says why it is
// no log line, and the indexed lines of each operation in order.
#ifndef RWLOCK_STRESS_LOG_GRAMMAR_H
#define RWLOCK_STRESS_LOG_GRAMMAR_H

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stress/log_lines.h"
#include "stress/log_texts.h"

namespace rwlock_logcheck {
namespace detail {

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

inline constexpr std::string_view kReadyText = stress::WithoutLineEnd(stress::kReadyLine);
inline constexpr std::string_view kCreatingText = stress::WithoutLineEnd(stress::kCreatingLine);
inline constexpr std::string_view kKillingText = stress::WithoutLineEnd(stress::kKillingLine);
inline constexpr std::string_view kKilled1Text = stress::WithoutLineEnd(stress::kKilled1Line);
inline constexpr std::string_view kKilled2Text = stress::WithoutLineEnd(stress::kKilled2Line);
inline constexpr std::string_view kReadBannerText = stress::WithoutLineEnd(stress::kReadBannerLine);
inline constexpr std::string_view kWriteBannerText =
    stress::WithoutLineEnd(stress::kWriteBannerLine);

struct FixedLine {
  Kind kind;
  std::string_view text;
};

inline constexpr std::array<FixedLine, 7> kFixedLines = {{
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
  std::string_view format;  // the whole text, "%d" for the index
};

// The worker line of `kind` whose text is `format`: the index is its last
// part.
constexpr WorkerPattern Pattern(Kind kind, std::string_view format) {
  return WorkerPattern{kind, stress::BeforeNumber(format), format};
}

inline constexpr std::array<WorkerPattern, 14> kWorkerPatterns = {{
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

constexpr bool EveryIndexLast() {
  for (const WorkerPattern &p : kWorkerPatterns)
    if (!stress::NumberLast(p.format)) return false;
  return true;
}
static_assert(EveryIndexLast(), "a worker line's index stands last, before its line end");

inline std::string_view PrefixOf(Kind kind) {
  for (const WorkerPattern &p : kWorkerPatterns) {
    if (p.kind == kind) return p.prefix;
  }
  return {};
}

inline std::string WorkerText(Kind kind, int index) {
  return std::string(PrefixOf(kind)) + std::to_string(index);
}

// The form of a worker line, for messages: "Read:Done%d".
inline std::string WorkerForm(Kind kind) { return std::string(PrefixOf(kind)) + "%d"; }

struct Classified {
  Kind kind;
  int index;  // worker lines only
};

// Classifies one log line's text, or explains why it is no log line.
inline std::optional<Classified> ClassifyLogLine(std::string_view text, int workers,
                                                 std::string *why) {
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

inline bool IsWorkerLine(Kind kind) { return kind >= Kind::kReadStart; }

inline bool IsBanner(Kind kind) { return kind == Kind::kReadBanner || kind == Kind::kWriteBanner; }

// Lines that a worker writes while it has a hold on the data lock.
inline bool IsHolderLine(Kind kind) {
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
inline const std::vector<Kind> &StepsOf(Op op) {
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

inline const char *NameOf(Op op) {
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

}  // namespace detail
}  // namespace rwlock_logcheck

#endif  // RWLOCK_STRESS_LOG_GRAMMAR_H

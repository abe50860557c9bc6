// The log checker's line assembly (stress/log_check.cpp): a finding at a
// line, a line's text as messages quote it, bytes fed in pieces cut into
// lines exactly at their line feeds and no longer than kMaxLineBytes, a
// line's end, and an index as the stress program prints it. Only the
// unfinished line is kept between pieces.
#ifndef RWLOCK_STRESS_LOG_LINES_H
#define RWLOCK_STRESS_LOG_LINES_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "stress/log_check.h"

namespace rwlock_logcheck {
namespace detail {

struct Failure {
  std::size_t line;
  std::string message;
};

using MaybeFailure = std::optional<Failure>;

// A line's text in quotes, control bytes and non-ASCII bytes escaped, cut
// short if it is long.
inline std::string Quote(std::string_view text) {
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

inline constexpr const char *kLogName = "a log";
inline constexpr const char *kConsoleName = "the console output";

// A byte that no line of a run holds: a control byte other than the carriage
// return, or a byte outside ASCII. Reports the first one in `content`, or
// nothing when the content is text.
inline MaybeFailure BinaryByte(std::size_t n, std::string_view content, const char *input) {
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

inline LineEnd SplitEnd(std::string_view content) {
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
inline bool ParseIndex(std::string_view digits, long long *value) {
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

}  // namespace detail
}  // namespace rwlock_logcheck

#endif  // RWLOCK_STRESS_LOG_LINES_H

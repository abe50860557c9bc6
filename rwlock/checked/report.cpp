// Reports (see report.h) and lock names.
#include "rwlock/checked/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rwlock/checked/spin_lock.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace rwlock {
namespace checked {

namespace {

AddressMap<char *> names;  // under checkerLocks.names; each a copy of its own
SpinLock stopLock;         // one report at a time

// Cuts a name well below the 1024-byte buffer of Report::Add, so Report::Lock can print it whole
// with its quotes.
constexpr std::size_t kLongestName = 200;

}  // namespace

void SetName(const RWLock *lock, const char *name) {
  char *copy = nullptr;
  if (name != nullptr) {
    // strnlen stops after kLongestName bytes, so a longer name is cut there and bytes past that
    // point are not read.
    const std::size_t length = strnlen(name, kLongestName);
    copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) OutOfMemory(length + 1);
    std::memcpy(copy, name, length);
    copy[length] = '\0';
  }
  const Locked held(checkerLocks.names);
  if (copy == nullptr) {
    if (char **old = names.Find(lock)) {
      std::free(*old);
      names.Remove(lock);
    }
    return;
  }
  char **cell = names.FindOrAdd(lock);
  // Frees the name being replaced. A cell just added must hold null here, which free ignores.
  std::free(*cell);
  *cell = copy;
}

void ForgetName(const RWLock *lock) { SetName(lock, nullptr); }

Report::Report() { Add("rwlock checked: "); }

Report::Report(int32_t operation, const RWLock *lock) {
  Add("rwlock checked: %s on lock ", OperationName(operation));
  Lock(lock);
  Add(": ");
}

// The size limit is for one call, not for the report: pieces are appended to text_, which grows.
Report &Report::Add(const char *format, ...) {
  char piece[1024];
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  if (written <= 0) return *this;
  // vsnprintf returns the length the full text would need, not what it stored. A piece of 1500
  // characters gives 1500, but piece holds 1023 and the terminator, so 1023 are appended.
  const std::size_t length = static_cast<std::size_t>(written) < sizeof piece
                                 ? static_cast<std::size_t>(written)
                                 : sizeof piece - 1;
  for (std::size_t i = 0; i < length; ++i) text_.push_back(piece[i]);
  return *this;
}

Report &Report::Lock(const void *lock) {
  Add("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lock)));
  // Held until Add has copied the name into text_, because SetName on another thread could free
  // the string meanwhile.
  const Locked held(checkerLocks.names);
  if (char **name = names.Find(lock)) Add(" \"%s\"", *name);
  return *this;
}

Report &Report::Caller(const void *caller) {
  if (caller != nullptr)
    Add(", called from 0x%llx",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(caller)));
  return *this;
}

// The break comes before the line, so the text is left without a final one; Notice and Stop add
// it.
Report &Report::Line(int depth) {
  Add("\n");
  for (int i = 0; i < depth; ++i) Add("  ");
  return *this;
}

// At kThreadEnd no lock is being operated on, so `lock` and `caller` are ignored.
Report &Report::Holds(const ThreadState &t, int32_t operation, const RWLock *lock,
                      const void *caller) {
  if (operation == kThreadEnd) {
    Line().Add("thread #%u, at its end", t.serial);
  } else {
    Line().Add("thread #%u, in %s on ", t.serial, OperationName(operation));
    Lock(lock).Caller(caller);
  }
  if (t.holds.empty()) return Add(", holds nothing");
  Add(", holds:");
  constexpr std::size_t kShown = 24;  // the latest ones
  const std::size_t count = t.holds.size();
  if (count > kShown)
    Line(2).Add("%llu earlier ones, then", static_cast<unsigned long long>(count - kShown));
  // With 30 holds, the line above says 6 earlier ones and the loop starts at index 6; with 24 or
  // fewer it starts at 0.
  for (std::size_t i = count > kShown ? count - kShown : 0; i < count; ++i) {
    const Hold &hold = t.holds[i];
    Line(2).Lock(hold.lock).Add(" %s, by %s", KindName(hold.kind), OperationName(hold.operation));
    Caller(hold.caller);
  }
  return *this;
}

namespace {

// Text built without the C library's formatting: safe in a signal handler.
struct SignalText {
  // Not null-terminated: `length` says how much is filled, and text that does not fit is dropped.
  char text[256];
  std::size_t length = 0;
  void Add(const char *piece) {
    while (*piece != '\0' && length < sizeof text) text[length++] = *piece++;
  }
  // Digits come out lowest first and are then copied backwards: 47 in base 16 stores 'f', '2' and
  // gives 0x2f. The do-while makes zero print one digit, and 24 places exceed the 20 decimal
  // digits of a 64-bit value.
  void Number(unsigned long long value, unsigned base) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    if (base == 16) Add("0x");
    while (count > 0 && length < sizeof text) text[length++] = digits[--count];
  }
};

}  // namespace

// Gives the lock's address without its name: the interrupted code may hold checkerLocks.names, and
// waiting for it here would never end. Stdio is avoided for the same reason, as its stream lock
// may be held too.
void StopInSignalHandler(int32_t operation, const void *lock) {
  SignalText line;
  line.Add("rwlock checked: ");
  line.Add(operation == kNameOperation ? "RWLockName" : OperationName(operation));
  line.Add(" on lock ");
  line.Number(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lock)), 16);
  line.Add(": lock operation in a signal handler while the checker is busy\n  thread ");
  if (self != nullptr) {
    line.Add("#");
    line.Number(self->serial, 10);
  } else {
    line.Add("without a record yet");
  }
  line.Add(", interrupted inside the checker\n");
#if defined(_WIN32)
  (void)_write(2, line.text, static_cast<unsigned>(line.length));
#else
  (void)!write(2, line.text, line.length);
#endif
  std::abort();
}

// The process goes on after this, so the text is cleared and the same Report can be filled again.
void Report::Notice() {
  text_.push_back('\n');
  std::fwrite(text_.begin(), 1, text_.size(), stderr);
  std::fflush(stderr);
  text_.clear();
}

void Report::Stop() {
  // A second thread that gets here waits until abort ends the process, so its report does not mix
  // with the first.
  stopLock.Lock();  // never freed: the process ends with this report
  text_.push_back('\n');
  std::fwrite(text_.begin(), 1, text_.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace checked
}  // namespace rwlock

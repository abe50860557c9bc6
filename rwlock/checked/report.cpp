// Reports (see report.h) and lock names.
#include "rwlock/checked/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rwlock/checked/spin_lock.h"

namespace rwlock {
namespace checked {

namespace {

SpinLock namesLock;
AddressMap<char *> names;  // under namesLock; each a copy of its own
SpinLock stopLock;         // one report at a time

constexpr std::size_t kLongestName = 200;

}  // namespace

void SetName(const RWLock *lock, const char *name) {
  char *copy = nullptr;
  if (name != nullptr) {
    const std::size_t length = strnlen(name, kLongestName);
    copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) OutOfMemory(length + 1);
    std::memcpy(copy, name, length);
    copy[length] = '\0';
  }
  const Locked held(namesLock);
  if (copy == nullptr) {
    if (char **old = names.Find(lock)) {
      std::free(*old);
      names.Remove(lock);
    }
    return;
  }
  char **slot = names.FindOrAdd(lock);
  std::free(*slot);
  *slot = copy;
}

void ForgetName(const RWLock *lock) { SetName(lock, nullptr); }

Report::Report() { Add("rwlock checked: "); }

Report::Report(int32_t operation, const RWLock *lock) {
  Add("rwlock checked: %s on lock ", OperationName(operation));
  Lock(lock);
  Add(": ");
}

Report &Report::Add(const char *format, ...) {
  char piece[1024];
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  if (written <= 0) return *this;
  const std::size_t length = static_cast<std::size_t>(written) < sizeof piece
                                 ? static_cast<std::size_t>(written)
                                 : sizeof piece - 1;
  for (std::size_t i = 0; i < length; ++i) text_.push_back(piece[i]);
  return *this;
}

Report &Report::Lock(const void *lock) {
  Add("0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(lock)));
  const Locked held(namesLock);
  if (char **name = names.Find(lock)) Add(" \"%s\"", *name);
  return *this;
}

Report &Report::Caller(const void *caller) {
  if (caller != nullptr)
    Add(", called from 0x%llx",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(caller)));
  return *this;
}

Report &Report::Line(int depth) {
  Add("\n");
  for (int i = 0; i < depth; ++i) Add("  ");
  return *this;
}

Report &Report::Holds(const ThreadState &t, int32_t operation, const RWLock *lock,
                      const void *caller) {
  Line().Add("thread #%u, in %s on ", t.serial, OperationName(operation));
  Lock(lock).Caller(caller);
  if (t.holds.empty()) return Add(", holds nothing");
  Add(", holds:");
  constexpr std::size_t kShown = 24;  // the latest ones
  const std::size_t count = t.holds.size();
  if (count > kShown)
    Line(2).Add("%llu earlier ones, then", static_cast<unsigned long long>(count - kShown));
  for (std::size_t i = count > kShown ? count - kShown : 0; i < count; ++i) {
    const Hold &hold = t.holds[i];
    Line(2).Lock(hold.lock).Add(" %s, by %s", KindName(hold.kind), OperationName(hold.operation));
    Caller(hold.caller);
  }
  return *this;
}

void Report::Stop() {
  stopLock.Lock();  // never freed: the process ends with this report
  text_.push_back('\n');
  std::fwrite(text_.begin(), 1, text_.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace checked
}  // namespace rwlock

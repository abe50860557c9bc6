// The checked build's reports: a first line that names the operation, the
// lock and what is wrong, then what the thread was doing and what it holds,
// and for a deadlock the chain that closes the cycle, one link a line. The
// report goes to standard error at once and the process stops.
#ifndef RWLOCK_CHECKED_REPORT_H
#define RWLOCK_CHECKED_REPORT_H

#include <cstdint>

#include "rwlock/checked/growable.h"
#include "rwlock/checked/threads.h"
#include "rwlock/rwlock.h"

namespace rwlock {
namespace checked {

// The operation given to Report::Holds for a thread that has ended.
constexpr int32_t kThreadEnd = -1;
// RWLockName, which is no lock operation, as StopInSignalHandler names it.
constexpr int32_t kNameOperation = -2;

// The names given by RWLockName, kept until RWLockForget.
void SetName(const RWLock *lock, const char *name);
void ForgetName(const RWLock *lock);

// A lock operation has found the calling thread inside the checker: it runs
// in a signal handler that interrupted the checker, which may hold its own
// locks. Writes a report that needs none of them, and no allocation, and
// stops the process.
[[noreturn]] void StopInSignalHandler(int32_t operation, const void *lock);

class Report {
 public:
  // "rwlock checked: <operation> on lock <lock>: " (and the name, if any).
  Report(int32_t operation, const RWLock *lock);
  // "rwlock checked: " alone.
  Report();
  Report(const Report &) = delete;
  Report &operator=(const Report &) = delete;

#if defined(__GNUC__) || defined(__clang__)
  Report &Add(const char *format, ...) __attribute__((format(printf, 2, 3)));
#else
  Report &Add(const char *format, ...);
#endif
  // The lock's address, and its name in quotes if it has one.
  Report &Lock(const void *lock);
  // ", called from 0x..." where the address is known.
  Report &Caller(const void *caller);
  // A new line, indented by `depth` steps of two spaces.
  Report &Line(int depth = 1);
  // "thread #N, in <operation> on <lock> (called from ...), holds:" and its
  // holds, one a line; `operation` is the calling thread's current one, or
  // kThreadEnd ("thread #N, at its end, holds:").
  Report &Holds(const ThreadState &t, int32_t operation, const RWLock *lock, const void *caller);
  // Writes the report and stops the process.
  [[noreturn]] void Stop();
  // Writes it as a notice: the process goes on.
  void Notice();
  ~Report() { text_.Free(); }

 private:
  Vector<char> text_;
};

}  // namespace checked
}  // namespace rwlock

#endif  // RWLOCK_CHECKED_REPORT_H

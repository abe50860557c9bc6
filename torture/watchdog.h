// The watchdog: a thread that ends the run with status 2 when a torture
// thread has completed no operation for --watchdog seconds, after a report
// of every thread (its operation, the lock it is on, for how long, its
// holds) and of every lock involved (its record and its shadow).
#ifndef RWLOCK_TORTURE_WATCHDOG_H
#define RWLOCK_TORTURE_WATCHDOG_H

#include <atomic>
#include <thread>

namespace rwlock_torture {

class Watchdog {
 public:
  // Starts watching the threads of `statuses`.
  Watchdog();
  // Stops watching, once every thread has finished.
  ~Watchdog();
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

 private:
  void Loop();

  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace rwlock_torture

#endif  // RWLOCK_TORTURE_WATCHDOG_H

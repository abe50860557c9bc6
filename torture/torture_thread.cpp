/*
 * Runs a torture thread's steps and publishes its progress through relaxed atomics that the
 * watchdog polls. Derived classes put Begin and End around their library calls. End measures from
 * the latest Begin, so the order matters.
 */
#include "torture/torture_thread.h"

#include <atomic>

namespace rwlock_torture {

TortureThread::TortureThread(int index)
    : index_(index),
      random_(options.seed ^ (0xD1B54A32D192ED03ull * (index + 1))),
      shadow_(index),
      status_(statuses[index]) {
  // Zero would read as a read hold on lock 0, so empty slots are -1.
  for (auto &h : status_.held) h.store(-1, std::memory_order_relaxed);
}

void TortureThread::Run() {
  while (!stopping.load(std::memory_order_relaxed) &&
         (options.steps == 0 || steps_ < options.steps)) {
    Step();
    ++steps_;
  }
  Drain();
  status_.op.store(kFinished, std::memory_order_relaxed);
}

void TortureThread::Begin(int op, int lock) {
  beganNs_ = NowNs();
  status_.sinceNs.store(beganNs_, std::memory_order_relaxed);
  status_.lock.store(lock, std::memory_order_relaxed);
  status_.op.store(op, std::memory_order_relaxed);
}

void TortureThread::End(int op, uint64_t calls) {
  const int64_t took = NowNs() - beganNs_;
  if (took > longestNs_) {
    longestNs_ = took;
    longestOp_ = op;
  }
  counts_[op] += calls;
  status_.op.store(kBetween, std::memory_order_relaxed);
  // Load and store are separate steps, so only one thread may write this count.
  status_.ops.store(status_.ops.load(std::memory_order_relaxed) + calls, std::memory_order_relaxed);
}

void TortureThread::PublishHolds(const std::vector<Hold> &holds) {
  for (int i = 0; i < kMaxHolds; ++i) {
    // A write hold on lock 5 becomes 11, a read hold 10; the watchdog decodes by / 2 and % 2.
    const int value =
        i < static_cast<int>(holds.size()) ? holds[i].lock * 2 + (holds[i].write ? 1 : 0) : -1;
    status_.held[i].store(value, std::memory_order_relaxed);
  }
}

}  // namespace rwlock_torture

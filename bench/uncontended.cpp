// Workload 1: one thread, idle locks. Each benchmark times one pair of
// operations (or one cycle, for upgrade and the multi-lock operations) per
// iteration, on locks that live on cache lines of their own.
//
// Names: uncontended/<case>/<lock>.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "listed_arguments.h"
#include "locks.h"
#include "registry.h"

namespace bench {
namespace {

constexpr std::size_t kLine = 64;

// `count` locks of type L, initialized, each on a cache line of its own
// (a lock larger than a line takes whole lines).
template <class L>
class LockArray {
 public:
  using Type = typename L::Type;
  explicit LockArray(std::size_t count) : count_(count) {
    stride_ = (sizeof(Type) + kLine - 1) / kLine * kLine;
    storage_ =
        static_cast<unsigned char *>(::operator new (stride_ *count_, std::align_val_t{kLine}));
    for (std::size_t i = 0; i < count_; ++i) {
      Type *lock = new (storage_ + i * stride_) Type();
      L::Init(lock);
      pointers_.push_back(lock);
    }
  }
  ~LockArray() {
    for (Type *lock : pointers_) {
      L::Destroy(lock);
      lock->~Type();
    }
    ::operator delete (storage_, std::align_val_t{kLine});
  }
  LockArray(const LockArray &) = delete;
  LockArray &operator=(const LockArray &) = delete;

  Type *operator[](std::size_t i) const { return pointers_[i]; }
  Type **data() { return pointers_.data(); }
  std::size_t size() const { return count_; }

 private:
  std::size_t count_;
  std::size_t stride_ = 0;
  unsigned char *storage_ = nullptr;
  std::vector<Type *> pointers_;
};

template <class L>
void ReadPair(benchmark::State &state) {
  LockArray<L> locks(1);
  typename L::Type *lock = locks[0];
  for (auto _ : state) {
    L::LockShared(lock);
    L::UnlockShared(lock);
  }
}

template <class L>
void WritePair(benchmark::State &state) {
  LockArray<L> locks(1);
  typename L::Type *lock = locks[0];
  for (auto _ : state) {
    L::Lock(lock);
    L::Unlock(lock);
  }
}

template <class L>
void TryReadPair(benchmark::State &state) {
  LockArray<L> locks(1);
  typename L::Type *lock = locks[0];
  for (auto _ : state) {
    if (!L::TryLockShared(lock)) {
      state.SkipWithError("a try-read on an idle lock failed");
      break;
    }
    L::UnlockShared(lock);
  }
}

template <class L>
void TryWritePair(benchmark::State &state) {
  LockArray<L> locks(1);
  typename L::Type *lock = locks[0];
  for (auto _ : state) {
    if (!L::TryLock(lock)) {
      state.SkipWithError("a try-write on an idle lock failed");
      break;
    }
    L::Unlock(lock);
  }
}

// A try that fails: another thread holds the write hold for the whole run,
// so every try-read (write == false) or try-write finds it and returns at
// once without a hold.
template <class L>
void FailedTry(benchmark::State &state, bool write) {
  LockArray<L> locks(1);
  typename L::Type *lock = locks[0];
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, done = false;
  std::thread holder([&] {
    L::Lock(lock);
    std::unique_lock<std::mutex> hold(mutex);
    held = true;
    changed.notify_all();
    changed.wait(hold, [&] { return done; });
    L::Unlock(lock);
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  for (auto _ : state) {
    if (write ? L::TryLock(lock) : L::TryLockShared(lock)) {
      state.SkipWithError("a try on a lock held for writing succeeded");
      break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  changed.notify_all();
  holder.join();
}

// One guard step of the floor: compare-and-exchange, release store.
void FloorGuardStep(benchmark::State &state) {
  LockArray<Floor> locks(1);
  Floor::Type *lock = locks[0];
  for (auto _ : state) Floor::GuardStep(lock);
}

// The floor of a pair: two guard steps, one for the acquire and one for the
// release.
void FloorPair(benchmark::State &state) {
  LockArray<Floor> locks(1);
  Floor::Type *lock = locks[0];
  for (auto _ : state) {
    Floor::GuardStep(lock);
    Floor::GuardStep(lock);
  }
}

// Read, upgrade to write, downgrade to read, release.
void OursUpgradeCycle(benchmark::State &state) {
  LockArray<Ours> locks(1);
  RWLock *lock = locks[0];
  for (auto _ : state) {
    RWLockAcquireRead(lock);
    RWLockUpgrade(lock);
    RWLockDowngrade(lock);
    RWLockReleaseRead(lock);
  }
}

#if RWLOCK_BENCH_HAVE_TBB
void TbbUpgradeCycle(benchmark::State &state) {
  LockArray<TbbSpinRw> locks(1);
  tbb::spin_rw_mutex *lock = locks[0];
  for (auto _ : state) {
    tbb::spin_rw_mutex::scoped_lock hold(*lock, /*write=*/false);
    benchmark::DoNotOptimize(hold.upgrade_to_writer());
    benchmark::DoNotOptimize(hold.downgrade_to_reader());
    hold.release();
  }
}
#endif

// The multi-lock operations on 3 idle locks (listed form, and array form as
// rwlock-array) and on Config::manyLocks, 300 but in the smoke run (array
// form, and the listed form with 300 arguments when manyLocks is 300).
void OursMany3(benchmark::State &state) {
  LockArray<Ours> locks(3);
  RWLock *a = locks[0], *b = locks[1], *c = locks[2];
  for (auto _ : state) {
    RWLockAcquireWriteMany(3, a, b, c);
    RWLockReleaseWriteMany(3, a, b, c);
  }
}

void OursManyArray(benchmark::State &state, int count) {
  LockArray<Ours> locks(static_cast<std::size_t>(count));
  RWLock **array = locks.data();
  for (auto _ : state) {
    RWLockAcquireWriteMany(-count, array);
    RWLockReleaseWriteMany(-count, array);
  }
}

void OursMany300Listed(benchmark::State &state) {
  LockArray<Ours> locks(300);
  RWLock **p = locks.data();
  for (auto _ : state) {
    AcquireListed<300>(p);
    ReleaseListed<300>(p);
  }
}

// What the listed pair pays for its arguments alone: two calls (one for the
// acquisition, one for the release) that pass the same 300 arguments and
// read each once.
void ListedArgumentFloor(benchmark::State &state) {
  LockArray<Ours> locks(300);
  RWLock **p = locks.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(WalkListed300(p));
    benchmark::DoNotOptimize(WalkListed300(p));
  }
}

// The release against the count: the write holds are taken one by one
// (RWLockAcquireWrite in order), then dropped by RWLockReleaseWriteMany in
// one calling form, or one by one in reverse order (the baseline). The
// release's own cost is the pair's excess over the baseline's.
enum class ReleaseBy { kListed, kArray, kLoop };

// Not analysed for thread safety: the write holds, taken in a loop, are
// dropped by RWLockReleaseWriteMany, whose variable list the analysis cannot
// name, or by a loop of its own.
template <int kCount>
void ReleaseCount(benchmark::State &state, ReleaseBy by) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  LockArray<Ours> locks(kCount);
  RWLock **p = locks.data();
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) RWLockAcquireWrite(p[i]);
    switch (by) {
      case ReleaseBy::kListed:
        if constexpr (kCount <= 300) ReleaseListed<kCount>(p);
        break;
      case ReleaseBy::kArray:
        RWLockReleaseWriteMany(-kCount, p);
        break;
      case ReleaseBy::kLoop:
        for (int i = kCount - 1; i >= 0; --i) RWLockReleaseWrite(p[i]);
        break;
    }
  }
  state.counters["entries"] = kCount;
}

template <int kCount>
void AddReleaseCount(bool listed) {
  const std::string kase = "release_" + std::to_string(kCount);
  DescribeCase("uncontended", kase, "release of " + Grouped(kCount) + " write holds");
  const std::string prefix = "uncontended/" + kase + "/";
  if (listed) Add(prefix + "listed", ReleaseCount<kCount>, ReleaseBy::kListed);
  Add(prefix + "array", ReleaseCount<kCount>, ReleaseBy::kArray);
  Add(prefix + "loop", ReleaseCount<kCount>, ReleaseBy::kLoop);
}

// What a caller of any other lock does: write-acquire each in order, release
// in reverse order. Not analysed for thread safety: it takes and drops the
// holds of an array in two loops, which the analysis cannot pair.
template <class L>
void WriteLoop(benchmark::State &state, int count) RWLOCK_NO_THREAD_SAFETY_ANALYSIS {
  LockArray<L> locks(static_cast<std::size_t>(count));
  typename L::Type **array = locks.data();
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) L::Lock(array[i]);
    for (int i = count - 1; i >= 0; --i) L::Unlock(array[i]);
  }
}

void StdLock3(benchmark::State &state) {
  LockArray<StdSharedMutex> locks(3);
  std::shared_mutex &a = *locks[0], &b = *locks[1], &c = *locks[2];
  for (auto _ : state) {
    std::lock(a, b, c);
    c.unlock();
    b.unlock();
    a.unlock();
  }
}

template <class L>
void AddPairs() {
  const std::string lock = L::kName;
  DescribeLock(lock, L::kRole);
  Add("uncontended/read_pair/" + lock, ReadPair<L>);
  Add("uncontended/write_pair/" + lock, WritePair<L>);
  Add("uncontended/try_read_pair/" + lock, TryReadPair<L>);
  Add("uncontended/try_write_pair/" + lock, TryWritePair<L>);
  Add("uncontended/failed_try_read/" + lock, FailedTry<L>, false);
  Add("uncontended/failed_try_write/" + lock, FailedTry<L>, true);
}

template <class L>
void AddLoops(const std::string &lock, int many) {
  Add("uncontended/multi_3/" + lock, WriteLoop<L>, 3);
  Add("uncontended/multi_" + std::to_string(many) + "/" + lock, WriteLoop<L>, many);
}

}  // namespace

void RegisterUncontended(const Config &config) {
  const int many = config.manyLocks;
  const std::string manyText = std::to_string(many);
  DescribeWorkload("uncontended", "one thread, idle locks", "ns");
  for (const auto &[kase, label] : std::vector<std::pair<std::string, std::string>>{
           {"read_pair", "read acquire + release"},
           {"write_pair", "write acquire + release"},
           {"try_read_pair", "try-read + release"},
           {"try_write_pair", "try-write + release"},
           {"failed_try_read", "try-read that fails (another thread holds the write hold)"},
           {"failed_try_write", "try-write that fails (another thread holds the write hold)"},
           {"upgrade_cycle", "read, upgrade, downgrade, release"},
           {"guard_step", "one guard step"},
           {"multi_3", "write hold on 3 idle locks + release"},
           {"multi_" + manyText, "write hold on " + manyText + " idle locks + release"}})
    DescribeCase("uncontended", kase, label);
  AddPairs<Ours>();
  AddPairs<StdSharedMutex>();
  AddPairs<PthreadRwlock>();
#if RWLOCK_BENCH_HAVE_TBB
  AddPairs<TbbSpinRw>();
#endif
#if RWLOCK_BENCH_HAVE_CK
  AddPairs<CkRwlock>();
#endif
#if RWLOCK_BENCH_HAVE_ABSL
  AddPairs<AbslMutex>();
#endif
  AddPairs<Transcription>();
  DescribeLock(Floor::kName, Floor::kRole);
  // Our multi-lock calls in their other forms, the loop of single calls they
  // are weighed against, and what passing the listed form's arguments costs
  // by itself.
  for (const auto &[lock, role] :
       std::vector<std::pair<std::string, std::string>>{{"rwlock-listed", "listed"},
                                                        {"rwlock-array", "array"},
                                                        {"rwlock-loop", "loop"},
                                                        {"listed", "listed"},
                                                        {"array", "array"},
                                                        {"loop", "loop"},
                                                        {"arguments-listed", "arguments"},
                                                        {"std::lock", "std-lock"}})
    DescribeLock(lock, role);
  Add("uncontended/guard_step/floor", FloorGuardStep);
  Add("uncontended/read_pair/floor", FloorPair);
  Add("uncontended/write_pair/floor", FloorPair);
  // The pairs are compared with the guard step too.
  RunTogether({"uncontended/read_pair/*", "uncontended/write_pair/*", "uncontended/guard_step/*"});

  Add("uncontended/upgrade_cycle/rwlock", OursUpgradeCycle);
#if RWLOCK_BENCH_HAVE_TBB
  Add("uncontended/upgrade_cycle/tbb::spin_rw_mutex", TbbUpgradeCycle);
#endif

  Add("uncontended/multi_3/rwlock", OursMany3);
  Add("uncontended/multi_3/rwlock-array", OursManyArray, 3);
  Add("uncontended/multi_" + std::to_string(many) + "/rwlock", OursManyArray, many);
  if (many == 300) {
    Add("uncontended/multi_300/rwlock-listed", OursMany300Listed);
    Add("uncontended/multi_300/arguments-listed", ListedArgumentFloor);
  }
  AddReleaseCount<3>(true);
  AddReleaseCount<30>(true);
  if (!config.smoke) {
    AddReleaseCount<300>(true);
    AddReleaseCount<3000>(false);
  }
  AddLoops<Ours>("rwlock-loop", many);
  AddLoops<StdSharedMutex>(StdSharedMutex::kName, many);
  AddLoops<PthreadRwlock>(PthreadRwlock::kName, many);
#if RWLOCK_BENCH_HAVE_TBB
  AddLoops<TbbSpinRw>(TbbSpinRw::kName, many);
#endif
  Add("uncontended/multi_3/std::lock", StdLock3);
}

}  // namespace bench

/*
 * Gives each operation number its name and turns an array of lock pointers into a variadic call.
 * The number of arguments in such a call is fixed at compile time, so a switch on the run-time
 * count picks one of eight instantiations. AcquireListed and ReleaseListed share that path and
 * differ only in the function they hand to it.
 */
#include "torture/operations.h"

#include <cstdlib>
#include <utility>

namespace rwlock_torture {
namespace {

constexpr const char *kNames[] = {
    "RWLockAcquireRead",
    "RWLockAcquireWrite",
    "RWLockTryAcquireRead",
    "RWLockTryAcquireWrite",
    "RWLockUpgrade",
    "RWLockUpgradeReport",
    "RWLockTryUpgrade",
    "RWLockDowngrade",
    "RWLockReleaseRead",
    "RWLockReleaseWrite",
    "RWLockRelease(read)",
    "RWLockRelease(write)",
    "RWLockAcquireWriteMany(listed)",
    "RWLockAcquireWriteMany(array)",
    "RWLockReleaseWriteMany(listed)",
    "RWLockReleaseWriteMany(array)",
    "RWLockKill",
    "RWLockInit",
    "between operations",
    "waiting for the group's multi-lock turn",
    "waiting for the lock's retire turn",
    "finished",
};
// kNames has no written size, so a name left out or added stops the build. The order is kept by
// hand.
static_assert(sizeof kNames / sizeof kNames[0] == kStateCount,
              "every operation and state has one name, in the order of Op");

using ManyCall = void (*)(int32_t count, ...);

// many(n, e[0], ..., e[n - 1]) for the n = sizeof...(I) entries.
template <std::size_t... I>
void CallListed(ManyCall many, RWLock *const *e, std::index_sequence<I...>) {
  // For three entries this expands to many(3, e[0], e[1], e[2]).
  many(static_cast<int32_t>(sizeof...(I)), e[I]...);
}

// many on the first n (1 to kListedMost) entries, listed.
void Listed(ManyCall many, RWLock *const *e, int n) {
  static_assert(kListedMost == 8, "one case per entry count");
  switch (n) {
    case 1:
      return CallListed(many, e, std::make_index_sequence<1>{});
    case 2:
      return CallListed(many, e, std::make_index_sequence<2>{});
    case 3:
      return CallListed(many, e, std::make_index_sequence<3>{});
    case 4:
      return CallListed(many, e, std::make_index_sequence<4>{});
    case 5:
      return CallListed(many, e, std::make_index_sequence<5>{});
    case 6:
      return CallListed(many, e, std::make_index_sequence<6>{});
    case 7:
      return CallListed(many, e, std::make_index_sequence<7>{});
    case 8:
      return CallListed(many, e, std::make_index_sequence<8>{});
    default:
      // Reached for n below 1 or above 8.
      std::abort();
  }
}

}  // namespace

// The number is used as an index unchecked, so it must lie from 0 to kStateCount - 1.
const char *OpName(int op) { return kNames[op]; }

void AcquireListed(RWLock *const *entries, int n) { Listed(RWLockAcquireWriteMany, entries, n); }
void ReleaseListed(RWLock *const *entries, int n) { Listed(RWLockReleaseWriteMany, entries, n); }

}  // namespace rwlock_torture

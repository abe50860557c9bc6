# RWLOCK_LIBATOMIC: the library that byte-wide atomics need on this target,
# or empty when the compiler inlines them. Some compilers (gcc 12 for
# riscv64) turn a one-byte compare-and-exchange or exchange into a call to
# libatomic (__atomic_compare_exchange_1, __atomic_exchange_1). The inline
# operations of rwlock.h make that call in the user's own code, so the
# library is passed on to every user: the rwlock::rwlock target links it in
# its interface, and rwlock.pc names it in Libs.
include(CheckCSourceCompiles)
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

set(rwlock_atomic_c_probe [[
#include <stdatomic.h>
#include <stdint.h>
static _Atomic uint8_t byte;
int main(void) {
  uint8_t expected = 0;
  int taken = atomic_compare_exchange_strong_explicit(&byte, &expected, 1, memory_order_seq_cst,
                                                      memory_order_seq_cst);
  atomic_store_explicit(&byte, 0, memory_order_release);
  return taken + (int)atomic_exchange(&byte, 2);
}
]])
set(rwlock_atomic_cxx_probe [[
#include <atomic>
#include <cstdint>
static std::atomic<std::uint8_t> byte;
static std::atomic<bool> flag;
int main() {
  std::uint8_t expected = 0;
  bool taken = byte.compare_exchange_strong(expected, 1);
  byte.store(0, std::memory_order_release);
  return static_cast<int>(taken) + static_cast<int>(flag.exchange(true)) + byte.fetch_add(1);
}
]])

function(rwlock_check_atomics suffix)
  check_c_source_compiles("${rwlock_atomic_c_probe}" RWLOCK_C_ATOMICS_${suffix})
  check_cxx_source_compiles("${rwlock_atomic_cxx_probe}" RWLOCK_CXX_ATOMICS_${suffix})
  if(RWLOCK_C_ATOMICS_${suffix} AND RWLOCK_CXX_ATOMICS_${suffix})
    set(rwlock_atomics_link ON PARENT_SCOPE)
  else()
    set(rwlock_atomics_link OFF PARENT_SCOPE)
  endif()
endfunction()

if(NOT DEFINED RWLOCK_LIBATOMIC)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_QUIET ON)
  rwlock_check_atomics(INLINE)
  if(rwlock_atomics_link)
    set(rwlock_found "")
  else()
    set(CMAKE_REQUIRED_LIBRARIES atomic)
    rwlock_check_atomics(WITH_LIBATOMIC)
    if(NOT rwlock_atomics_link)
      message(FATAL_ERROR "Byte-wide atomic operations link neither inline nor with libatomic: "
                          "install the compiler's libatomic")
    endif()
    set(rwlock_found atomic)
    message(STATUS "Byte-wide atomics call libatomic on this target: the library and its users link it")
  endif()
  cmake_pop_check_state()
  set(RWLOCK_LIBATOMIC "${rwlock_found}" CACHE INTERNAL "The library byte-wide atomics need")
endif()

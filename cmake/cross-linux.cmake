# Shared part of the Linux cross toolchains (toolchain-<triple>.cmake): the
# toolchain file sets RWLOCK_CROSS_TRIPLE (Debian's name of the target, as in
# g++-<triple>), RWLOCK_CROSS_PROCESSOR and RWLOCK_QEMU_ARCH, then includes
# this file. The compilers are Debian's <triple>-gcc and <triple>-g++, the
# target's headers and libraries are under /usr/<triple>, and ctest runs the
# target's programs under qemu-user (static build preferred), which finds
# the target's dynamic loader and libraries there (-L, and the guest's
# LD_LIBRARY_PATH=/lib). RWLOCK_CROSS_PACKAGES, the Debian packages of the
# compiler and of qemu, is for the test scripts (cmake/cross_targets.cmake).
#
# Flags for a processor generation (-march=armv8.1-a) go into
# CMAKE_C_FLAGS and CMAKE_CXX_FLAGS as usual.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RWLOCK_CROSS_PROCESSOR})

set(RWLOCK_CROSS_PACKAGES g++-${RWLOCK_CROSS_TRIPLE} qemu-user-static)
set(CMAKE_C_COMPILER ${RWLOCK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${RWLOCK_CROSS_TRIPLE}-g++)
set(RWLOCK_CROSS_SYSROOT /usr/${RWLOCK_CROSS_TRIPLE})

# Headers and libraries of the target only; programs of the build machine.
# Roots given with -DCMAKE_FIND_ROOT_PATH (a prefix the target's libraries
# were installed into) are searched first.
list(APPEND CMAKE_FIND_ROOT_PATH ${RWLOCK_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(RWLOCK_QEMU NAMES qemu-${RWLOCK_QEMU_ARCH}-static qemu-${RWLOCK_QEMU_ARCH})
if(RWLOCK_QEMU)
  # The target's loader looks for libraries in the sysroot's lib first: a
  # path missing under -L falls back to the build machine's, whose
  # ld.so.cache and /lib/<multiarch> may hold another build of the same
  # C library (libc6:i386 beside i686's cross libc6), and a loader with a
  # C library not its own hangs in pthread_create.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RWLOCK_QEMU} -L ${RWLOCK_CROSS_SYSROOT} -E LD_LIBRARY_PATH=/lib)
endif()

# ON when the kernel starts the target's programs directly (a binfmt_misc
# entry runs them under qemu), as GoogleTest's death tests and the test
# scripts that start a program need; scripts/cross_test.sh finds out.
set(RWLOCK_CROSS_BINFMT OFF CACHE BOOL "The target's programs start directly, through binfmt_misc")

# Cross build for Linux on 64-bit little-endian POWER with Debian's powerpc64le-linux-gnu compilers,
# tested under qemu-ppc64le (scripts/cross_test.sh ppc64le-linux).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-powerpc64le-linux-gnu.cmake
set(RWLOCK_CROSS_TRIPLE powerpc64le-linux-gnu)
set(RWLOCK_CROSS_PROCESSOR ppc64le)
set(RWLOCK_QEMU_ARCH ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

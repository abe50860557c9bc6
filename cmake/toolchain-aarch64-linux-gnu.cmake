# Cross build for Linux on 64-bit ARM with Debian's aarch64-linux-gnu compilers,
# tested under qemu-aarch64 (scripts/cross_test.sh aarch64-linux).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(RWLOCK_CROSS_TRIPLE aarch64-linux-gnu)
set(RWLOCK_CROSS_PROCESSOR aarch64)
set(RWLOCK_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

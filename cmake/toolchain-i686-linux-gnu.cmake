# Cross build for Linux on 32-bit x86 with Debian's i686-linux-gnu compilers,
# tested under qemu-i386 (scripts/cross_test.sh i686-linux).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-linux-gnu.cmake
set(RWLOCK_CROSS_TRIPLE i686-linux-gnu)
set(RWLOCK_CROSS_PROCESSOR i686)
set(RWLOCK_QEMU_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

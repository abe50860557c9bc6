# Cross build for Linux on 64-bit RISC-V (RV64GC) with Debian's riscv64-linux-gnu compilers,
# tested under qemu-riscv64 (scripts/cross_test.sh riscv64-linux).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-riscv64-linux-gnu.cmake
set(RWLOCK_CROSS_TRIPLE riscv64-linux-gnu)
set(RWLOCK_CROSS_PROCESSOR riscv64)
set(RWLOCK_QEMU_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)

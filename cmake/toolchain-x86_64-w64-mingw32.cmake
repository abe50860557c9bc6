# Cross build for 64-bit Windows with the x86_64 mingw-w64 compilers, tested
# under 64-bit Wine (scripts/windows_test.sh x86_64-windows).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-x86_64-w64-mingw32.cmake
set(RWLOCK_CROSS_TRIPLE x86_64-w64-mingw32)
set(RWLOCK_CROSS_PROCESSOR AMD64)
set(RWLOCK_WINE_ARCH win64)
set(RWLOCK_CROSS_PACKAGES g++-mingw-w64-x86-64-posix wine wine64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-windows.cmake)

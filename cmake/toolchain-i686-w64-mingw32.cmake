# Cross build for 32-bit Windows with the i686 mingw-w64 compilers, tested
# under Wine (scripts/windows_test.sh i686-windows).
#
#   cmake -S . -B build/<name> -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(RWLOCK_CROSS_TRIPLE i686-w64-mingw32)
set(RWLOCK_CROSS_PROCESSOR x86)
set(RWLOCK_WINE_ARCH win32)
set(RWLOCK_CROSS_PACKAGES g++-mingw-w64-i686-posix wine wine32:i386)
include(${CMAKE_CURRENT_LIST_DIR}/cross-windows.cmake)

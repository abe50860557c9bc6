# Cross build for 32-bit Windows with the i686 mingw-w64 compilers, in their
# posix-threads flavour (std::thread, std::mutex and std::call_once need it).
#
#   cmake -S . -B build-win32 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
#
# The executables are linked statically (C and C++ runtimes and the threads
# library), so they run without any extra DLL, under Wine as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(RWLOCK_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${RWLOCK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RWLOCK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RWLOCK_MINGW_TRIPLE}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${RWLOCK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Lets ctest run the test executables through Wine when it is installed.
find_program(RWLOCK_WINE wine)
if(RWLOCK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RWLOCK_WINE})
endif()

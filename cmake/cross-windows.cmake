# Shared part of the Windows cross toolchains (toolchain-<triple>.cmake): the
# toolchain file sets RWLOCK_CROSS_TRIPLE (mingw-w64's name of the target, as
# in <triple>-g++-posix), RWLOCK_CROSS_PROCESSOR, RWLOCK_WINE_ARCH (the
# WINEARCH of a Wine prefix that runs the target's programs) and
# RWLOCK_CROSS_PACKAGES (the Debian packages of its compiler and its Wine),
# then includes this file. The compilers are mingw-w64's in their
# posix-threads flavour (std::thread, std::mutex and std::call_once need it).
#
# The executables are linked statically (C and C++ runtimes and the threads
# library), so they run without any extra DLL, under Wine as well.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${RWLOCK_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${RWLOCK_CROSS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RWLOCK_CROSS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RWLOCK_CROSS_TRIPLE}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${RWLOCK_CROSS_TRIPLE})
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

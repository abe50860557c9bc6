# The cross targets, read from CMakePresets.json: every configure preset with
# a toolchain file is one, and its toolchain file says what it is. The test
# scripts and CI read the targets here, so that a target is added by its
# preset and its toolchain file alone.
#
#   cmake -P cmake/cross_targets.cmake
#       one line per target: "<preset> <system>" (Linux or Windows)
#   cmake -DRWLOCK_PRESET=<preset> -P cmake/cross_targets.cmake
#       the target's facts as shell assignments, for eval:
#       cross_preset, cross_display (the preset's displayName),
#       cross_toolchain (the file), cross_system, cross_triple,
#       cross_processor, cross_emulator_arch (qemu's processor name or Wine's
#       WINEARCH), cross_packages (Debian packages of the compiler and the
#       emulator), cross_c_compiler, cross_cxx_compiler
#
# A toolchain file sets RWLOCK_CROSS_TRIPLE and RWLOCK_CROSS_PROCESSOR, and
# either RWLOCK_QEMU_ARCH before including cross-linux.cmake (which names
# the packages, RWLOCK_CROSS_PACKAGES) or RWLOCK_WINE_ARCH and
# RWLOCK_CROSS_PACKAGES before including cross-windows.cmake. Exits
# non-zero, with a message, for an unknown preset or a toolchain file that
# lacks a fact.
cmake_minimum_required(VERSION 3.20)
get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(READ "${root}/CMakePresets.json" presets)
string(JSON count LENGTH "${presets}" configurePresets)
math(EXPR last "${count} - 1")

function(print line)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${line}")
endfunction()

# The names of the visible presets that have a toolchain file.
set(targets "")
foreach(i RANGE ${last})
  string(JSON preset GET "${presets}" configurePresets ${i})
  string(JSON name GET "${preset}" name)
  string(JSON hidden ERROR_VARIABLE none GET "${preset}" hidden)
  string(JSON toolchain ERROR_VARIABLE no_toolchain GET "${preset}" toolchainFile)
  if(NOT no_toolchain AND NOT hidden)
    list(APPEND targets ${name})
    set(toolchain_${name} "${toolchain}")
    string(JSON display_${name} ERROR_VARIABLE none GET "${preset}" displayName)
  endif()
endforeach()

if(NOT DEFINED RWLOCK_PRESET)
  # Each toolchain file is read in a process of its own: its find_program
  # results are cached.
  foreach(name IN LISTS targets)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DRWLOCK_PRESET=${name} -P "${CMAKE_CURRENT_LIST_FILE}"
                    OUTPUT_VARIABLE facts RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot read the cross target ${name}")
    endif()
    string(REGEX MATCH "cross_system='([A-Za-z]+)'" matched "${facts}")
    print("${name} ${CMAKE_MATCH_1}")
  endforeach()
  return()
endif()

if(NOT RWLOCK_PRESET IN_LIST targets)
  string(REPLACE ";" ", " known "${targets}")
  message(FATAL_ERROR "no cross preset '${RWLOCK_PRESET}' in CMakePresets.json (the cross presets: ${known})")
endif()
string(REPLACE "\${sourceDir}" "${root}" toolchain "${toolchain_${RWLOCK_PRESET}}")
include("${toolchain}")
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(emulator_arch "${RWLOCK_WINE_ARCH}")
else()
  set(emulator_arch "${RWLOCK_QEMU_ARCH}")
endif()
foreach(fact RWLOCK_CROSS_TRIPLE RWLOCK_CROSS_PROCESSOR RWLOCK_CROSS_PACKAGES emulator_arch
             CMAKE_C_COMPILER CMAKE_CXX_COMPILER)
  if("${${fact}}" STREQUAL "")
    message(FATAL_ERROR "${toolchain} does not set ${fact}")
  endif()
endforeach()

function(assign variable value)
  string(REPLACE "'" "'\\''" value "${value}")
  print("${variable}='${value}'")
endfunction()
assign(cross_preset "${RWLOCK_PRESET}")
assign(cross_display "${display_${RWLOCK_PRESET}}")
assign(cross_toolchain "${toolchain}")
assign(cross_system "${CMAKE_SYSTEM_NAME}")
assign(cross_triple "${RWLOCK_CROSS_TRIPLE}")
assign(cross_processor "${RWLOCK_CROSS_PROCESSOR}")
assign(cross_emulator_arch "${emulator_arch}")
string(REPLACE ";" " " packages "${RWLOCK_CROSS_PACKAGES}")
assign(cross_packages "${packages}")
assign(cross_c_compiler "${CMAKE_C_COMPILER}")
assign(cross_cxx_compiler "${CMAKE_CXX_COMPILER}")

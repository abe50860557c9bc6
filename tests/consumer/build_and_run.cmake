# Configures, builds and runs the consumer project: cmake -P, with SOURCE,
# BINARY, RWLOCK_SOURCE_DIR and GENERATOR set, and RWLOCK_CHECKED to build
# it against the checked library.
foreach(step IN ITEMS configure build run)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                -DRWLOCK_SOURCE_DIR=${RWLOCK_SOURCE_DIR} -DRWLOCK_CHECKED=${RWLOCK_CHECKED})
  elseif(step STREQUAL "build")
    set(command ${CMAKE_COMMAND} --build ${BINARY})
  else()
    set(command ${BINARY}/consumer)
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "consumer ${step} failed (${result}):\n${out}")
  endif()
endforeach()
message(STATUS "${out}")

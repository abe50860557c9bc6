# Configures, builds and runs the consumer project: cmake -P, with SOURCE,
# BINARY, RWLOCK_SOURCE_DIR and GENERATOR set.
foreach(step IN ITEMS configure build run)
  if(step STREQUAL "configure")
    set(command ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR}
                -DRWLOCK_SOURCE_DIR=${RWLOCK_SOURCE_DIR})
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

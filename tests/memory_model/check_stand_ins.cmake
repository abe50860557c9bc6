# Checks that the memory-model check's stand-in for RWLockInit
# (tests/memory_model/model_lock.h) still does what the real one in
# rwlock/wait_policy.cpp does to the record, and touches STAMP when it does.
#
#   cmake -DSOURCE=rwlock/wait_policy.cpp -DSTAMP=FILE -P check_stand_ins.cmake
#
# The real RWLockInit's statements, one a line, comments left out: the
# stand-in does the three on the record, in this order (EnsurePolicy and
# the checked build's hooks have no part under the checker).
set(expected [[
RWLOCK_CHECK_BEFORE(RWLOCK_CHECK_INIT, lock);
lock->writer = 0;
lock->readers = 0;
RWLockGuardRelease(lock);
EnsurePolicy();
RWLOCK_CHECK_AFTER(RWLOCK_CHECK_INIT, lock, 1);
]])

file(READ "${SOURCE}" text)
set(head "void RWLockInit(RWLock *lock) {\n")
string(FIND "${text}" "${head}" start)
if(start EQUAL -1)
  message(FATAL_ERROR "check_stand_ins.cmake: no '${head}' in ${SOURCE}")
endif()
string(LENGTH "${head}" head_length)
math(EXPR start "${start} + ${head_length}")
string(SUBSTRING "${text}" ${start} -1 body)
string(FIND "${body}" "\n}" end)
string(SUBSTRING "${body}" 0 ${end} body)

# The body's lines, stripped, without blank and comment lines. (Not a
# CMake list: the statements' semicolons would split it.)
set(statements "")
while(NOT body STREQUAL "")
  string(FIND "${body}" "\n" newline)
  if(newline EQUAL -1)
    set(line "${body}")
    set(body "")
  else()
    string(SUBSTRING "${body}" 0 ${newline} line)
    math(EXPR newline "${newline} + 1")
    string(SUBSTRING "${body}" ${newline} -1 body)
  endif()
  string(STRIP "${line}" line)
  if(NOT line STREQUAL "" AND NOT line MATCHES "^//")
    string(APPEND statements "${line}\n")
  endif()
endwhile()

if(NOT statements STREQUAL expected)
  message(FATAL_ERROR
    "check_stand_ins.cmake: RWLockInit in ${SOURCE} changed; it now reads:\n${statements}"
    "The memory-model check's stand-in (tests/memory_model/model_lock.h) was written from:\n"
    "${expected}"
    "Make the stand-in do to the record what the new one does, then update the statements in "
    "tests/memory_model/check_stand_ins.cmake.")
endif()
file(TOUCH "${STAMP}")

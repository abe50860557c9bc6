/*
 * profile.h - the contention profile: which locks waited, how long, where.
 *
 * A library built with the CMake option RWLOCK_PROFILE (users then get
 * RWLOCK_PROFILE=1) keeps, for every lock that waited, by its address and
 * with the name RWLockName gave it:
 *   - the acquisitions that waited for other holders, reads and writes
 *     apart (RWLockAcquireRead, RWLockAcquireWrite);
 *   - the waits for a busy guard, by any operation (the guard not taken at
 *     the first attempt);
 *   - the failed tries;
 *   - the time waited in all and the longest single wait;
 *   - the call sites that waited (the caller's return address), of which
 *     the report names the one with the longest wait and the one that
 *     waited most often.
 * Uncontended operations cost what they cost in the plain build and are
 * not counted: the profile sees only the operations that waited.
 *
 * At exit the library writes the profile (see RWLockProfileWrite) to the
 * file that the environment variable RWLOCK_PROFILE_FILE names, or to
 * standard error when it is unset or empty, and the machine-readable form
 * (see RWLockProfileWriteData) to the file RWLOCK_PROFILE_DATA names, or,
 * when that is unset and RWLOCK_PROFILE_FILE is set, beside the table in
 * RWLOCK_PROFILE_FILE with ".jsonl" appended. RWLOCK_PROFILE_TOP sets the
 * number of rows of the table (20 by default, 0 for every lock that waited).
 * A lock that RWLockForget forgets keeps its row, marked forgotten, under
 * the name and address it had; a later lock at the same address starts a
 * row of its own. docs/profile.md shows a profile and how to read it.
 *
 * In a library built without RWLOCK_PROFILE the calls below write nothing
 * and cost nothing, so a program may call them in either build.
 */
#ifndef RWLOCK_PROFILE_H
#define RWLOCK_PROFILE_H

#include <stdio.h>

#include "rwlock/rwlock.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The machine-readable forms of RWLockProfileWriteData. */
enum {
  RWLOCK_PROFILE_JSON_LINES, /* one JSON object a line: a summary, then a lock a line */
  RWLOCK_PROFILE_CSV         /* a header line, then a lock a line */
};

#if RWLOCK_PROFILE
/*
 * RWLockProfileWrite - writes the profile so far as a table: a heading line
 * with the totals, then the locks ranked by the time they waited, the first
 * RWLOCK_PROFILE_TOP of them (20 when the variable is unset), each with its
 * counts, its times with their units, its share of all the waiting, and
 * below it the call sites of its longest wait and of most of its waits.
 * When no lock has waited, the table is the heading line and the line
 * "no lock waited". Returns 0, or -1 when a write to `out` failed.
 *
 * Who may call: anyone, at any time, while other threads use their locks
 * (a row may then be caught between two of its counts); it takes no lock
 * that an operation of rwlock.h waits for.
 */
RWLOCK_API int RWLockProfileWrite(FILE *out);

/*
 * RWLockProfileWriteData - writes every lock that waited at all, as JSON
 * lines or CSV (RWLOCK_PROFILE_JSON_LINES, RWLOCK_PROFILE_CSV), ranked as in
 * the table. docs/profile.md names the fields. Returns 0, or -1 when a write
 * failed or the form is unknown.
 *
 * Who may call: as RWLockProfileWrite.
 */
RWLOCK_API int RWLockProfileWriteData(FILE *out, int form);
#else
static inline int RWLockProfileWrite(FILE *out) {
  (void)out;
  return 0;
}
static inline int RWLockProfileWriteData(FILE *out, int form) {
  (void)out;
  (void)form;
  return 0;
}
#endif

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* RWLOCK_PROFILE_H */

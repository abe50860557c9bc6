// Must not compile: a WriteLockAll over a list of fixed length longer than
// RWLOCK_MAX_MANY (tests/cxx/CMakeLists.txt checks the compiler's message).
#include "rwlock/rwlock.hpp"

rwlock::SharedSpinMutex mutexes[RWLOCK_MAX_MANY + 1];

void TakeThemAll() { rwlock::WriteLockAll all(mutexes); }

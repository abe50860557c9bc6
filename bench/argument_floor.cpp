// The listed form's floor: a variadic call that reads each of its pointer
// arguments once, in order, and touches nothing else. Compiled apart from
// its caller, so that the call, its argument passing and the walk all stay.
#include <cstdarg>
#include <cstdint>

#include "listed_arguments.h"

namespace bench {

uintptr_t WalkArguments(int32_t count, ...) {
  va_list arguments;
  va_start(arguments, count);
  uintptr_t seen = 0;
  for (int32_t i = 0; i < count; ++i)
    seen ^= reinterpret_cast<uintptr_t>(va_arg(arguments, RWLock *));
  va_end(arguments);
  return seen;
}

}  // namespace bench

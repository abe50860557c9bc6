// rwlock_stress: takes no input; writes logfile.txt in the working directory.
#include "stress/stress.h"

int main() { return stress::Run(); }

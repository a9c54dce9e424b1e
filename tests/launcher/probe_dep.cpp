// A library the probe application imports: found beside it in the run
// directory, or the probe does not load.
#include <windows.h>

extern "C" __declspec(dllexport) int probe_dep_answer(void)
{
    return 42;
}

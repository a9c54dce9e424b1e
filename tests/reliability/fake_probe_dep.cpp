// A planted library with the name and export of the probe's dependency but
// another answer: if a run loads it, the probe reports dep=7.
#include <windows.h>

extern "C" __declspec(dllexport) int probe_dep_answer(void)
{
    return 7;
}

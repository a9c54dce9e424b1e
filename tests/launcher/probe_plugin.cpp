// A library the probe loads by bare name at run time, as an application
// loads a plugin; which copy came shows in its path.
#include <windows.h>

extern "C" __declspec(dllexport) int probe_plugin_answer(void)
{
    return 7;
}

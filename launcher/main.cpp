// The launcher's entry point.
#include "common/molber_windows.h"
#include "common/process_args.h"

// The C runtime must hand the arguments over exactly as given: no wildcard
// expansion of argv.
extern "C" int _dowildcard = 0;

int wmain(int argc, wchar_t** argv)
{
    process_argc = argc;
    process_argv = argv;
    return 0;
}

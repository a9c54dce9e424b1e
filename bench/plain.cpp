// The plain program the start-up row measures the packed no-op application
// against: the same run_code, linked into an ordinary exe, one process and
// nothing unpacked.
//   bench_plain.exe [ARGS...]
#include "include/molber/app.h"

int wmain(int argc, wchar_t** argv)
{
    return run_code(argc, argv, argv[0]);
}

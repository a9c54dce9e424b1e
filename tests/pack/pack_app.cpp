// The application library the packer's Wine test packs: it does nothing and
// returns 0, so that a packed launcher's whole run ends with status 0.
#include "include/molber/app.h"

MOLBER_EXPORT int run_code(int, wchar_t**, const wchar_t*)
{
    return 0;
}

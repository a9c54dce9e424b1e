// The name rule of the environment operations.
#include "common/env.h"
#include "common/wide.h"

void env_widen_name(wchar_t* out, const char* name)
{
    wide_from_ascii(out, WIDE_ENV_NAME_CAPACITY, name);
}

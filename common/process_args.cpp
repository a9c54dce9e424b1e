/*
 * Defines the process-wide argument count and vector, empty until assigned.
 */
#include "common/process_args.h"

int process_argc = 0;
wchar_t** process_argv = nullptr;

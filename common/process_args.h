// The wide argument vector the entry point received, kept process-wide for
// the parts that need it (the child's command line and its run_code call).
#pragma once

extern int process_argc;
extern wchar_t** process_argv;

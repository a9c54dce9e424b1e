// Fatal ends and aborts that jump back into the fuzz target instead of
// ending the process. Linked in place of common/fatal.cpp, in fuzz and
// corpus-replay builds only.
#include "fuzz/fuzz_support.h"

#include "common/fatal.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

sigjmp_buf fuzz_jump;
volatile int fuzz_end = FUZZ_END_RETURNED;
static volatile bool fuzz_jump_armed = false;
static const char* fuzz_last_fatal = nullptr;
static char fuzz_system_message[8192];

void fuzz_arm(void)
{
    fuzz_end = FUZZ_END_RETURNED;
    fuzz_jump_armed = true;
}

void fuzz_disarm(void)
{
    fuzz_jump_armed = false;
}

const char* fuzz_fatal_message(void)
{
    return fuzz_last_fatal;
}

void fuzz_clear_fatal(void)
{
    fuzz_last_fatal = nullptr;
}

[[noreturn]] static void fuzz_jump_back(int end)
{
    if (!fuzz_jump_armed)
        fuzz_finding("a fatal end or abort outside a guarded call");
    fuzz_jump_armed = false;
    fuzz_end = end;
    siglongjmp(fuzz_jump, 1);
}

void fatal_exit(const char* message)
{
    fuzz_last_fatal = message;
    fuzz_jump_back(FUZZ_END_FATAL);
}

void fatal_system_error(const char* message, uint32_t code)
{
    snprintf(fuzz_system_message, sizeof fuzz_system_message, "%s ([Error %ld])", message, (long)(int32_t)code);
    fuzz_last_fatal = fuzz_system_message;
    fuzz_jump_back(FUZZ_END_FATAL);
}

static void fuzz_on_abort(int)
{
    fuzz_jump_back(FUZZ_END_ABORT);
}

void fuzz_catch_abort(void)
{
    struct sigaction action = {};
    action.sa_handler = fuzz_on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}

void fuzz_finding(const char* what)
{
    fprintf(stderr, "fuzz finding: %s\n", what);
    fflush(stderr);
    // Not abort(): that is caught as a legitimate stop.
    __builtin_trap();
}

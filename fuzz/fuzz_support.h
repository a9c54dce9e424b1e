// What the fuzz targets share: fatal ends and aborts made recoverable, so a
// target can tell the code's deliberate stops from real faults.
#pragma once
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>

// How a guarded call ended.
enum FuzzEnd {
    FUZZ_END_RETURNED = 0,
    FUZZ_END_FATAL = 1, // fatal_exit or fatal_system_error
    FUZZ_END_ABORT = 2, // abort(), caught through SIGABRT
};

// While armed, fatal_exit and the SIGABRT handler record how the call
// ended in fuzz_end and jump back to fuzz_jump:
//   fuzz_arm();
//   if (sigsetjmp(fuzz_jump, 1) == 0)
//       run();
//   fuzz_disarm();
// Locals that the guarded code changes are not to be trusted after a jump:
// keep results in static storage.
extern sigjmp_buf fuzz_jump;
extern volatile int fuzz_end;
void fuzz_arm(void);
void fuzz_disarm(void);

// The message of the last fatal end in this process, or nullptr.
const char* fuzz_fatal_message(void);
void fuzz_clear_fatal(void);

// Installs the SIGABRT handler that turns abort() into FUZZ_END_ABORT. Must
// run after the fuzzing engine has set its own handlers: call it from the
// target itself.
void fuzz_catch_abort(void);

// Stops the process in a way the fuzzing engine reports as a finding.
[[noreturn]] void fuzz_finding(const char* what);

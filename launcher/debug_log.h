// The launcher's own account of a run, for someone finding out why it did
// what it did: with MOLBER_LAUNCHER_DEBUG=1 in the environment, one line on
// standard error per decision, "molber-launcher: " first, with the time
// since the start and the step's own. Off by default, and then silent.
#pragma once
#include <stddef.h>

// True when the variable asks for the lines; read once.
bool debug_log_on(void);
// A line of what (ASCII) and, when given, a path; the step's time is the
// time since the last line.
void debug_log(const char* what, const wchar_t* path = nullptr);
// With the lines on and MOLBER_LAUNCHER_HOLD=FILE too, the parent stops
// here, where it has made and filled the run directory and not yet started
// the child: it makes FILE.held and waits up to a minute for FILE, so that
// whoever watches the run can act at this point. The variable goes first,
// so that nothing the run starts holds again.
void debug_hold(void);

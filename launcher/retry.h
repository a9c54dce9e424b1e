// The one bounded retry of the launcher: a step that the system can refuse
// for a moment is tried again, a bounded number of times, with a pause
// between tries, and none begun past a bound of time. Each caller says at
// its call why the step may fail for a moment.
#pragma once
#include "common/molber_windows.h"

enum RetryVerdict {
    // Done: it worked, or failed for good.
    RETRY_DONE,
    // Failed for a moment: worth another try.
    RETRY_AGAIN,
};

struct RetryBound {
    // Tries in all, the first included.
    int attempts;
    // Between two tries.
    DWORD pause_ms;
    // No try begins later than this after the first one ended; 0 for no
    // bound but the number of tries.
    DWORD time_limit_ms;
};

// Calls attempt(number, deadline) with number 1, 2, ... until it says
// RETRY_DONE or the bound is spent; deadline is the GetTickCount64() past
// which no try begins (0 before the first ended, or without a time bound).
// True when the last try said RETRY_DONE.
template <typename Attempt> bool retry_bounded(const RetryBound& bound, Attempt attempt)
{
    ULONGLONG deadline = 0;
    for (int number = 1;; number++) {
        if (attempt(number, deadline) == RETRY_DONE)
            return true;
        if (number >= bound.attempts)
            return false;
        if (bound.time_limit_ms != 0) {
            if (deadline == 0)
                deadline = GetTickCount64() + bound.time_limit_ms;
            if (GetTickCount64() + bound.pause_ms > deadline)
                return false;
        }
        if (bound.pause_ms != 0)
            Sleep(bound.pause_ms);
    }
}

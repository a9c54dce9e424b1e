// The run lock (run_lock.cpp): a handle on the run directory that every
// process of the run holds, so that an exclusive open fails while one lives.
#pragma once
#include "common/molber_windows.h"
#include "launcher/removal.h"

// Parent: right after making the directory; inheritable, so the child holds
// it too. Child: one of its own, for a copy started without inheritance.
void run_lock_take(const wchar_t* directory, bool inheritable);
// A handle on the directory opened elsewhere (the cache's check) becomes
// this process's lock; identity, when given, is the directory's as read
// through that handle, which is not read again.
void run_lock_adopt(HANDLE lock, const RemovalIdentity* identity = nullptr);
// This process's own lock; null when it holds none. The main thread uses it
// only inside a step (the handler closes it once its removal has begun).
HANDLE run_lock_current(void);
// Closes this process's own lock (at most once, from either thread).
void run_lock_release(void);
// True when an open of the directory with no sharing fails because some
// process holds it open.
bool run_lock_held_elsewhere(const wchar_t* directory);
// The volume serial and file id of the directory the lock was taken on;
// null when no lock could be taken or its identity not read.
const RemovalIdentity* run_lock_identity(void);

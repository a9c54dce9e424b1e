// The sweep (sweep.cpp): removes a few directories of ended runs beside the
// run directory. Silent; stops on a console event.
#pragma once
#include "launcher/run.h"

void sweep_ended_runs(const Run& run);

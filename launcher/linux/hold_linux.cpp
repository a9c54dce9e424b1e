// The hold point for whoever watches a run: with MOLBER_LAUNCHER_HOLD=FILE
// in the environment the launcher makes FILE.held where it holds and waits
// up to a minute for FILE, so that a test can act at that point, once.
#include "launcher/linux/linux_launcher.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { HOLD_PATH_CAPACITY = 4096, HOLD_WAIT_MS = 60000, HOLD_STEP_MS = 5 };

void linux_hold(void)
{
    const char* file = getenv("MOLBER_LAUNCHER_HOLD");
    if (file == nullptr)
        return;
    char wanted[HOLD_PATH_CAPACITY];
    char held[HOLD_PATH_CAPACITY + 8];
    bool fits = strlen(file) < sizeof wanted;
    if (fits) {
        strcpy(wanted, file);
        snprintf(held, sizeof held, "%s.held", wanted);
    }
    // Nothing the run starts holds again.
    unsetenv("MOLBER_LAUNCHER_HOLD");
    if (!fits)
        return;
    int fd = open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    struct timespec step = {0, HOLD_STEP_MS * 1000000L};
    for (int waited = 0; waited < HOLD_WAIT_MS && access(wanted, F_OK) != 0; waited += HOLD_STEP_MS)
        nanosleep(&step, nullptr);
}

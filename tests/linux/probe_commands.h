/* The commands the Linux probes share, as the first argument: each prints
   what the test compares, then ends as asked.
     status N    exits with N
     signal N    raises signal N
     args        prints each argument on a line of its own
     self        prints /proc/self/exe and the current directory
     env NAME..  prints NAME=value (or NAME unset) for each
     stdin       copies standard input to standard output
     cat NAME    prints the file NAME below the run directory
     wait        prints the run directory and its own process id, then
                 waits for a signal; SIGTERM ends it with status 143 after
                 a line "got TERM" */
#pragma once
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t probe_got_term;

static void probe_on_term(int sig)
{
    (void)sig;
    probe_got_term = 1;
}

static int probe_command(int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "status";
    if (strcmp(command, "status") == 0)
        return argc > 2 ? atoi(argv[2]) : 0;
    if (strcmp(command, "signal") == 0) {
        fflush(stdout);
        signal(atoi(argv[2]), SIG_DFL);
        raise(atoi(argv[2]));
        return 99;
    }
    if (strcmp(command, "args") == 0) {
        for (int i = 0; i < argc; i++)
            printf("%s\n", argv[i]);
        return 0;
    }
    if (strcmp(command, "self") == 0) {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        path[n > 0 ? n : 0] = 0;
        printf("exe=%s\n", path);
        printf("cwd=%s\n", getcwd(path, sizeof path) ? path : "?");
        return 0;
    }
    if (strcmp(command, "env") == 0) {
        for (int i = 2; i < argc; i++) {
            const char* value = getenv(argv[i]);
            if (value)
                printf("%s=%s\n", argv[i], value);
            else
                printf("%s unset\n", argv[i]);
        }
        return 0;
    }
    if (strcmp(command, "stdin") == 0) {
        int c;
        while ((c = getchar()) != EOF)
            putchar(c);
        return 0;
    }
    if (strcmp(command, "cat") == 0) {
        char path[8192];
        snprintf(path, sizeof path, "%s/%s", getenv("MOLBER_ONEFILE_RUN_DIR"), argv[2]);
        FILE* file = fopen(path, "rb");
        if (file == NULL) {
            printf("missing %s\n", argv[2]);
            return 1;
        }
        int c;
        while ((c = fgetc(file)) != EOF)
            putchar(c);
        fclose(file);
        return 0;
    }
    if (strcmp(command, "wait") == 0) {
        signal(SIGTERM, probe_on_term);
        const char* dir = getenv("MOLBER_ONEFILE_RUN_DIR");
        printf("dir=%s\npid=%ld\n", dir ? dir : "?", (long)getpid());
        fflush(stdout);
        while (!probe_got_term)
            pause();
        printf("got TERM\n");
        return 143;
    }
    printf("unknown command %s\n", command);
    return 100;
}

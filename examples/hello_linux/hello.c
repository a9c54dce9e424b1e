/* The Linux example application: a shared library whose run_code greets,
   lists its arguments, reads a file packed beside it and exits with the
   status that --exit N asks for. */
#include <molber/app_linux.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int run_code(int argc, char** argv, const char* library_path)
{
    printf("Hello from a packed Linux application.\n");
    int status = 0;
    for (int i = 0; i < argc; i++) {
        printf("argv[%d] = [%s]\n", i, argv[i]);
        if (strcmp(argv[i], "--exit") == 0 && i + 1 < argc)
            status = atoi(argv[i + 1]);
    }
    /* The data folder lies beside the library in the run directory. */
    char path[4096];
    snprintf(path, sizeof path, "%s", library_path);
    char* slash = strrchr(path, '/');
    if (slash != NULL)
        snprintf(slash, sizeof path - (size_t)(slash - path), "/data/readme.txt");
    FILE* file = fopen(path, "r");
    char line[256];
    if (file != NULL && fgets(line, sizeof line, file) != NULL)
        printf("data/readme.txt: %s", line);
    if (file != NULL)
        fclose(file);
    return status;
}

/* The Linux probe program, packed as a program entry. */
#include "probe_commands.h"

int probe_dep_value(void);

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "dep") == 0) {
        printf("dep=%d\n", probe_dep_value());
        return 0;
    }
    return probe_command(argc, argv);
}

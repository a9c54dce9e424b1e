/* The Linux probe application: run_code with the probe's commands, and
   three more that need a library entry:
     dep      the packed library's value and the shadowing libz's version
     plugin   opens the packed plugin by bare name */
#include <dlfcn.h>

#include "include/molber/app_linux.h"
#include "probe_commands.h"

int probe_dep_value(void);
const char* zlibVersion(void);

int run_code(int argc, char** argv, const char* library_path)
{
    if (argc > 1 && strcmp(argv[1], "dep") == 0) {
        printf("dep=%d zlib=%s\n", probe_dep_value(), zlibVersion());
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "plugin") == 0) {
        void* plugin = dlopen("libprobe_plugin.so", RTLD_NOW);
        int (*value)(void) = plugin ? (int (*)(void))dlsym(plugin, "probe_plugin_value") : NULL;
        printf("plugin=%d\n", value ? value() : -1);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "library") == 0) {
        printf("library=%s\n", library_path);
        return 0;
    }
    return probe_command(argc, argv);
}

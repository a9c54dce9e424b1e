// The contract between a packed Linux application library and the launcher.
//
// The first file packed is the application library, a shared object. The
// launcher loads it from the run's private directory and calls its exported
// run_code; what run_code returns is the exit status of the whole run.
//
//   argc, argv    the arguments the launcher received, as given (UTF-8 on a
//                 UTF-8 system); argv[0] is what the user typed.
//   library_path  the full path of this library inside the run directory.
//
// The shared objects packed beside it are found before the system's, and a
// later dlopen by bare name finds them too. Variables set for the
// application:
//   MOLBER_ONEFILE_DIRECTORY  the folder that holds the packed executable;
//   MOLBER_ORIGINAL_ARGV0     the first argument exactly as the user gave it;
//   MOLBER_ONEFILE_RUN_DIR    the run directory.
//
// The run directory and everything in it are removed when the run ends.
#pragma once

#ifdef __cplusplus
#define MOLBER_LINUX_EXTERN_C extern "C"
#else
#define MOLBER_LINUX_EXTERN_C
#endif

#define MOLBER_LINUX_EXPORT MOLBER_LINUX_EXTERN_C __attribute__((visibility("default")))

typedef int (*molber_run_code_fn)(int argc, char** argv, const char* library_path);

MOLBER_LINUX_EXPORT int run_code(int argc, char** argv, const char* library_path);

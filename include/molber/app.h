// The contract between a packed application library and the launcher.
//
// The first file packed is the application library. The launcher loads it
// from the run's private directory and calls its exported run_code; what
// run_code returns is the exit status of the whole run.
//
//   argc, argv    the arguments the launcher received, argv[0] being the
//                 launcher's own path; nothing is expanded or dropped.
//   library_path  the full path of this library inside the run directory.
//
// Two variables are set for the application:
//   MOLBER_ONEFILE_DIRECTORY  the folder that holds the packed executable
//                             (short form, no trailing backslash);
//   MOLBER_ORIGINAL_ARGV0     the first argument exactly as the user gave it.
//
// The run directory and everything in it are removed when the run ends.
#pragma once

#ifndef _WIN32
#error "molber/app.h: the application library is a Windows x86-64 DLL; build it with a Windows toolchain, e.g. cmake -DCMAKE_TOOLCHAIN_FILE=<dist>/share/molber/mingw-w64-x86_64.cmake"
#else

#include <wchar.h>

#ifdef __cplusplus
#define MOLBER_EXTERN_C extern "C"
#else
#define MOLBER_EXTERN_C
#endif

#define MOLBER_EXPORT MOLBER_EXTERN_C __declspec(dllexport)

typedef int (*molber_run_code_fn)(int argc, wchar_t** argv, const wchar_t* library_path);

MOLBER_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* library_path);

#endif

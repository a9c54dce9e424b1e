// A console program that reports what it was started with, built as a plain
// executable and through main_adapter.h in each form. One line each, on
// standard output; byte strings in hex:
//   argc=N / arg[i]=HEX (narrow as received, or the UTF-8 of wide ones)
//   terminated=1 when argv[argc] is NULL
//   crt_argc=N / crt_argv=null|set / crt_arg[i]=HEX / crt_argv_is_ours=0|1
//   crt_wargv=null|set / crt_warg[i]=HEX (UTF-8)
//   pgmptr=TEXT / module=TEXT (GetModuleFileNameW(NULL), UTF-8)
//   cmd_argc=N / cmd_arg[i]=HEX (GetCommandLineW split, UTF-8)
//   acp=N
// --exit N returns N; --exit-call N calls exit(N).
#include <windows.h>

#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void probe_hex(const char* label, int i, const char* text)
{
    printf("%s[%d]=", label, i);
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        printf("%02x", *p);
    printf("\n");
}

static char* probe_utf8(const wchar_t* text)
{
    static char buffer[65536];
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL) == 0)
        buffer[0] = 0;
    return buffer;
}

static int probe_report(int argc, char** argv, wchar_t** wargv)
{
    int status = 0;
    printf("argc=%d\n", argc);
    for (int i = 0; i < argc; i++) {
        const char* arg = argv ? argv[i] : probe_utf8(wargv[i]);
        probe_hex("arg", i, arg);
        if (i + 1 < argc && strcmp(arg, "--exit") == 0)
            status = (int)strtoul(argv ? argv[i + 1] : probe_utf8(wargv[i + 1]), NULL, 0);
        if (i + 1 < argc && strcmp(arg, "--exit-call") == 0) {
            fflush(stdout);
            exit((int)strtoul(argv ? argv[i + 1] : probe_utf8(wargv[i + 1]), NULL, 0));
        }
    }
    printf("terminated=%d\n", argv ? argv[argc] == NULL : wargv[argc] == NULL);
    printf("crt_argc=%d\n", __argc);
    printf("crt_argv=%s\n", __argv ? "set" : "null");
    for (int i = 0; __argv && i < __argc; i++)
        probe_hex("crt_arg", i, __argv[i]);
    printf("crt_argv_is_ours=%d\n", argv != NULL && (void*)__argv == (void*)argv);
    printf("crt_wargv=%s\n", __wargv ? "set" : "null");
    for (int i = 0; __wargv && i < __argc; i++)
        probe_hex("crt_warg", i, probe_utf8(__wargv[i]));
    printf("pgmptr=%s\n", _pgmptr ? _pgmptr : "(null)");
    wchar_t module[4096];
    GetModuleFileNameW(NULL, module, 4096);
    printf("module=%s\n", probe_utf8(module));
    int cmd_argc = 0;
    wchar_t** cmd_argv = CommandLineToArgvW(GetCommandLineW(), &cmd_argc);
    printf("cmd_argc=%d\n", cmd_argc);
    for (int i = 0; cmd_argv && i < cmd_argc; i++)
        probe_hex("cmd_arg", i, probe_utf8(cmd_argv[i]));
    printf("acp=%u\n", GetACP());
    return status;
}

#ifdef PROBE_WMAIN
int wmain(int argc, wchar_t** argv)
{
    return probe_report(argc, NULL, argv);
}
#else
int main(int argc, char** argv)
{
    return probe_report(argc, argv, NULL);
}
#endif

// A console program whose main takes the form that FORM_* names, built in C
// and, through adapter_forms.cpp, in C++. It prints "form=NAME", then
// "arg=TEXT" for each argument after argv[0] (wide ones in UTF-8), then for
// the forms with an environment "env=VALUE" of MOLBER_FORM_PROBE found in it
// and "env_drive_entries=N", the entries that start with '='. It returns
// 40 + argc, or 40 for the forms without arguments; FORM_IMPLICIT ends
// without a return statement, which for main means 0.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

static inline void forms_wide_line(const char* label, const wchar_t* text)
{
    // UTF-8 by hand: the forms' own output must not depend on a locale.
    printf("%s=", label);
    for (; *text; text++) {
        unsigned long c = (unsigned long)*text;
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + ((unsigned long)*++text - 0xDC00);
        if (c < 0x80)
            putchar((int)c);
        else if (c < 0x800)
            printf("%c%c", (int)(0xC0 | (c >> 6)), (int)(0x80 | (c & 0x3F)));
        else if (c < 0x10000)
            printf("%c%c%c", (int)(0xE0 | (c >> 12)), (int)(0x80 | ((c >> 6) & 0x3F)), (int)(0x80 | (c & 0x3F)));
        else
            printf("%c%c%c%c", (int)(0xF0 | (c >> 18)), (int)(0x80 | ((c >> 12) & 0x3F)),
                (int)(0x80 | ((c >> 6) & 0x3F)), (int)(0x80 | (c & 0x3F)));
    }
    putchar('\n');
}

static inline void forms_env(char** envp)
{
    int drive_entries = 0;
    for (char** entry = envp; *entry; entry++) {
        if (strncmp(*entry, "MOLBER_FORM_PROBE=", 18) == 0)
            printf("env=%s\n", *entry + 18);
        drive_entries += (*entry)[0] == '=';
    }
    printf("env_drive_entries=%d\n", drive_entries);
}

static inline void forms_wenv(wchar_t** envp)
{
    int drive_entries = 0;
    for (wchar_t** entry = envp; *entry; entry++) {
        if (wcsncmp(*entry, L"MOLBER_FORM_PROBE=", 18) == 0)
            forms_wide_line("env", *entry + 18);
        drive_entries += (*entry)[0] == L'=';
    }
    printf("env_drive_entries=%d\n", drive_entries);
}

#if defined(FORM_VOID)
int main(void)
{
    puts("form=void");
    return 40;
}
#elif defined(FORM_ARGV) || defined(FORM_IMPLICIT)
int main(int argc, char** argv)
{
    puts(argv[argc] == NULL ? "form=argv" : "form=argv, not terminated");
    for (int i = 1; i < argc; i++)
        printf("arg=%s\n", argv[i]);
#ifdef FORM_ARGV
    return 40 + argc;
#endif
}
#elif defined(FORM_CONST_ARGV)
int main(int argc, const char** argv)
{
    puts("form=const_argv");
    for (int i = 1; i < argc; i++)
        printf("arg=%s\n", argv[i]);
    return 40 + argc;
}
#elif defined(FORM_ENVP)
int main(int argc, char** argv, char** envp)
{
    puts("form=envp");
    for (int i = 1; i < argc; i++)
        printf("arg=%s\n", argv[i]);
    forms_env(envp);
    return 40 + argc;
}
#elif defined(FORM_WVOID)
int wmain(void)
{
    puts("form=wvoid");
    return 40;
}
#elif defined(FORM_WARGV)
int wmain(int argc, wchar_t** argv)
{
    puts("form=wargv");
    for (int i = 1; i < argc; i++)
        forms_wide_line("arg", argv[i]);
    return 40 + argc;
}
#elif defined(FORM_WENVP)
int wmain(int argc, wchar_t** argv, wchar_t** envp)
{
    puts("form=wenvp");
    for (int i = 1; i < argc; i++)
        forms_wide_line("arg", argv[i]);
    forms_wenv(envp);
    return 40 + argc;
}
#else
#error "adapter_forms.c: define one FORM_*"
#endif

// Included first in every C++ source of an application library whose main
// (or wmain) is renamed with -Dmain=NAME: gives the renamed function the
// plain symbol NAME in each form it may take, as the compiler does for a
// real main, so that a run_code written in C or C++ finds it whatever its
// parameters. Only the form the program defines is ever defined.
#pragma once

#ifdef __cplusplus
#define MOLBER_ENTRY_TEXT_(x) #x
#define MOLBER_ENTRY_TEXT(x) MOLBER_ENTRY_TEXT_(x)
#ifdef MOLBER_MAIN_ENTRY_WIDE
#define MOLBER_ENTRY_LABEL MOLBER_ENTRY_TEXT(__USER_LABEL_PREFIX__) MOLBER_ENTRY_TEXT(wmain)
int wmain() __asm__(MOLBER_ENTRY_LABEL);
int wmain(int, wchar_t**) __asm__(MOLBER_ENTRY_LABEL);
int wmain(int, wchar_t**, wchar_t**) __asm__(MOLBER_ENTRY_LABEL);
#else
#define MOLBER_ENTRY_LABEL MOLBER_ENTRY_TEXT(__USER_LABEL_PREFIX__) MOLBER_ENTRY_TEXT(main)
int main() __asm__(MOLBER_ENTRY_LABEL);
int main(int, char**) __asm__(MOLBER_ENTRY_LABEL);
int main(int, const char**) __asm__(MOLBER_ENTRY_LABEL);
int main(int, char**, char**) __asm__(MOLBER_ENTRY_LABEL);
#endif
#endif

// Where the fatal messages go: a console, a redirected stream, a message box.
#pragma once

// A console gets the message through WriteConsoleW, a file or a pipe its
// UTF-8 bytes. In a GUI-subsystem image, a message whose stream has no
// handle is shown in a message box (title: the executable's name; an error
// icon) instead. Call first thing at start-up.
void fatal_messages_follow_subsystem(void);

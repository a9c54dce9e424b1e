// Where the fatal messages go in the windowed launcher.
#pragma once

// In a GUI-subsystem image: a message whose stream has no handle is shown
// in a message box (title: the executable's name; an error icon) instead.
// Does nothing in a console image. Call first thing at start-up.
void fatal_messages_follow_subsystem(void);

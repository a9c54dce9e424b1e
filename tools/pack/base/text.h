// UTF-8 and UTF-16 text: the strict conversion between them, and UTF-8 made
// safe to print. Used by every layer for names and messages.
#pragma once
#include <stdint.h>

#include <string>

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF) to
// UTF-16 with surrogate pairs. False on invalid input.
bool pack_utf8_to_utf16(const std::string& utf8, std::u16string& utf16);
// The reverse, for messages; lone surrogates become U+FFFD.
std::string pack_utf16_to_utf8(const std::u16string& utf16);

// A high surrogate with no low one after it, or a low one with no high one
// before it: a unit that is no character and has no UTF-8 form.
bool pack_has_lone_surrogate(const std::u16string& utf16);

// C0 controls, DEL and C1 controls.
bool pack_is_control(char16_t unit);
// The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069), which reorder the text that follows them on screen.
bool pack_is_bidi_control(uint32_t code);
// UTF-8 text as it may go to a terminal: control characters (C0, DEL, C1),
// bidirectional controls and bytes that are not UTF-8 become \xNN or
// \uNNNN, so a hostile name cannot move the cursor, redraw a line, set the
// window title or show itself in another order.
std::string pack_printable(const std::string& utf8);

// The forward-only payload reader: exact byte counts from the decompressed
// entry stream, through one 131072-byte window. Every failure ends the
// process through fatal_exit. Portable: no windows.h.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Where the payload lies in memory; the launcher fills these from its own
// image before open_payload (see payload_section.h), tests set them directly.
extern const unsigned char* PAYLOAD_DATA;
extern size_t PAYLOAD_SIZE;

void open_payload(void);
void read_payload_exact(void* destination, size_t count);
// The next bytes of the stream where they lie in the window, without a copy:
// *piece points at n of them, 0 < n <= count (n is 0 only when count is),
// valid until the next call of any function here. Ends the process, as
// read_payload_exact does, when the stream has no more bytes.
size_t read_payload_piece(const unsigned char** piece, size_t count);
// Reads one name into a buffer of PAYLOAD_NAME_CAPACITY units; false on the
// end marker. A name longer than PAYLOAD_NAME_CAPACITY - 1 units ends the
// process with the decode message.
bool read_entry_name(wchar_t* buffer);
uint64_t read_entry_size(void);
// After the end marker: decodes to the frame's end (checking its checksum)
// and ends the process if anything is wrong or follows the entry stream.
void finish_payload(void);
void close_payload(void);

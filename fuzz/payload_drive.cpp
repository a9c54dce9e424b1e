// The launcher's reading pattern over the payload reader, under a guard.
#include "fuzz/payload_drive.h"

#include "fuzz/fuzz_support.h"
#include "payload/payload_format.h"
#include "payload/payload_reader.h"

static unsigned char drive_piece[PAYLOAD_DRIVE_MAX_PIECE];
static wchar_t drive_name[PAYLOAD_NAME_CAPACITY];
// Set once open_payload has returned, so that payload_drive closes only a reader that was opened.
// Static, because a local changed before the jump could not be relied on after it.
static bool drive_opened;

static void drive_record(PayloadDrive* d, const unsigned char* bytes, size_t count)
{
    if (d->record)
        d->stream.insert(d->stream.end(), bytes, bytes + count);
}

// The terminating zero is recorded too, so an empty name adds two zero bytes.
static void drive_record_name(PayloadDrive* d)
{
    for (size_t i = 0;; i++) {
        unsigned char unit[2] = {(unsigned char)(drive_name[i] & 0xFF), (unsigned char)(drive_name[i] >> 8)};
        drive_record(d, unit, 2);
        if (drive_name[i] == 0)
            return;
    }
}

static void drive_record_size(PayloadDrive* d, uint64_t size)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = (unsigned char)(size >> (8 * i));
    drive_record(d, bytes, 8);
}

// Returns false when the budget ran out.
static bool drive_data(PayloadDrive* d, uint64_t size, size_t* next_piece)
{
    // next_piece runs on across entries: with pieces 4 and 3, an entry of 10 bytes is read as 4,
    // 3, 3 and the next entry starts with 3. Piece sizes must not be 0, or this loop would not
    // end.
    while (size > 0) {
        size_t piece = d->pieces[*next_piece % d->piece_count];
        *next_piece += 1;
        if (piece > size)
            piece = (size_t)size;
        // Tested before the read, so that the unsigned budget cannot wrap below zero.
        if (piece > d->budget)
            return false;
        read_payload_exact(drive_piece, piece);
        drive_record(d, drive_piece, piece);
        d->budget -= piece;
        size -= piece;
    }
    return true;
}

static void drive_entries(PayloadDrive* d)
{
    open_payload();
    drive_opened = true;
    size_t next_piece = 0;
    while (read_entry_name(drive_name)) {
        drive_record_name(d);
        uint64_t size = read_entry_size();
        drive_record_size(d, size);
        if (!drive_data(d, size, &next_piece)) {
            d->budget_spent = true;
            return;
        }
        d->entries++;
    }
    // Records the name that ended the loop, so that the stream's length covers the end marker as
    // well.
    drive_record_name(d);
    d->end_marker = true;
}

// Entries, flags and stream are only added to here, so d must be a fresh PayloadDrive for each
// run.
void payload_drive(PayloadDrive* d)
{
    // Otherwise message could still be that of an earlier run's fatal end.
    fuzz_clear_fatal();
    drive_opened = false;
    fuzz_arm();
    // Returns 0 when set up and 1 after a jump, which skips the drive. The second argument saves
    // the signal mask, so that a jump out of the SIGABRT handler unblocks that signal again.
    if (sigsetjmp(fuzz_jump, 1) == 0)
        drive_entries(d);
    fuzz_disarm();
    d->end = fuzz_end;
    d->message = fuzz_fatal_message();
    // A fatal end leaves the reader open: closing it here gives the next
    // input a fresh one and keeps the leak checker quiet.
    if (drive_opened)
        close_payload();
}

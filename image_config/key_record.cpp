// The stored payload key's reader.
#include "image_config/key_record.h"

// Validates and copies in one pass, so a refused record may leave key partly written and
// unterminated.
bool key_record_read(const uint8_t* data, size_t size, char key[PAYLOAD_KEY_LENGTH + 1])
{
    // The exact size also bounds the writes to key.
    if (data == nullptr || size != KEY_RECORD_SIZE)
        return false;
    for (size_t i = 0; i < size; i++) {
        uint8_t c = data[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
        key[i] = (char)c;
    }
    key[PAYLOAD_KEY_LENGTH] = 0;
    return true;
}

// The payload's key as a packed image stores it in IMAGE_CONFIG_KEY_RESOURCE:
// the key's PAYLOAD_KEY_LENGTH lower-case hex digits, nothing else. The
// packer writes the resource before the payload, with zeros in place of
// the digits (a record that reads as none), and puts the digits there once
// the payload has gone out and its hash is known. Portable.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "image_config/resource_names.h"
#include "payload/payload_key.h"

enum { KEY_RECORD_SIZE = PAYLOAD_KEY_LENGTH };

// The key in size bytes, into key with its terminator; false when the
// bytes are not one (another size, or a character that is not a lower-case
// hex digit).
bool key_record_read(const uint8_t* data, size_t size, char key[PAYLOAD_KEY_LENGTH + 1]);

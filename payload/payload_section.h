// Finds the ".molber" section in the running executable's mapped image and
// points PAYLOAD_DATA and PAYLOAD_SIZE at it. Without the section both stay
// empty, and open_payload then reports a missing header.
#pragma once

void locate_payload(void);

// Dropping the debug sections (.debug_*) of a PE image: the DWARF data that
// mingw's linker leaves in unstripped DLLs and executables, which the loader
// never maps for use. Portable and on bytes only; anything may be fed to it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Whether the first bytes of a file (its headers) show a PE image whose
// section table may hold debug sections: a name starting with ".debug",
// or a long name kept in the symbols' string table ("/N").
bool pe_may_have_debug(const uint8_t* prefix, size_t prefix_size);

// The image without its debug sections and its COFF symbol table (which
// names them), when they are the last sections and their data the last in
// the file: the code, the data and every table the loader reads stay byte
// for byte, the headers are updated (section count, image size, symbol
// table, checksum). Returns false, leaving out empty, where there is nothing to
// drop or the image is laid out otherwise (a debug section between others,
// a table that points into one, data after them, a certificate).
bool pe_strip_debug(const std::vector<uint8_t>& image, std::vector<uint8_t>& out);

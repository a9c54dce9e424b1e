// Shared pieces of the packer's host tests: a small synthetic PE32+ stub,
// scratch folders, files, running molber-pack and reading a payload back.
#pragma once
#include <stdint.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Offsets in the synthetic stub.
enum : uint32_t {
    STUB_PE = 0x80,
    STUB_OPT = STUB_PE + 24,
    STUB_TABLE = STUB_OPT + 240,
    STUB_HEADERS = 0x400,
    STUB_SECTIONS = 2,
};

// MZ, PE32+ x86-64, FileAlignment 0x200, SectionAlignment 0x1000, headers of
// 0x400 bytes, .text and .molstub (the launcher's mark, format 1, at its
// start) of 0x200 raw bytes each.
Bytes make_stub();
void put_u16(Bytes& b, size_t at, uint16_t v);
void put_u32(Bytes& b, size_t at, uint32_t v);
uint32_t get_u32(const Bytes& b, size_t at);
uint16_t get_u16(const Bytes& b, size_t at);

// The standard checksum over a whole file, computed apart from the packer.
uint32_t reference_checksum(const Bytes& file, size_t field_offset);

std::filesystem::path scratch_dir(const std::string& tag);
Bytes read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, const Bytes& data);
void write_text(const std::filesystem::path& path, const std::string& text);
// Every name below a folder, relative, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& dir);

struct PackRun {
    int status = -1;
    std::string err;
    std::string out;
};
// Runs molber-pack with the arguments in the folder dir; a run that waits
// for ever is stopped after a minute.
PackRun run_pack(const std::filesystem::path& dir, const std::vector<std::string>& args);
// The same, and calls action once the packer has the file opened (for
// swapping files under a running packer).
PackRun run_pack_while(const std::filesystem::path& dir, const std::vector<std::string>& args,
                       const std::filesystem::path& opened, const std::function<void()>& action);

// The payload of a packed file: the last section's VirtualSize bytes.
Bytes packed_payload(const Bytes& exe);
// The key of that payload, as its hash gives it.
std::string packed_payload_key(const Bytes& exe);
// The entries of a payload, decoded with libzstd; fails the test on any
// fault of the format.
std::vector<std::pair<std::u16string, std::string>> decode_payload(const Bytes& payload);

// A small PE32+ image with an export table and import and delay-import
// tables in one section; the defaults make a valid application library.
struct DllSpec {
    bool dll = true;
    uint16_t machine = 0x8664;
    uint16_t magic = 0x20B;  // 0x10B: a PE32 image, its optional header laid out as such
    std::vector<std::string> exports{"run_code"};
    // With an address table, the exports have ordinals from 1 in their
    // order, and the forwarded names ("NAME=OTHER.target") follow them.
    // Without, the export table holds names only (the recorded packs'
    // library).
    bool address_table = false;
    std::vector<std::string> forwarded;
    std::vector<std::string> imports;
    // The functions taken from imports[i], "#N" for an ordinal; none where
    // the list is shorter.
    std::vector<std::vector<std::string>> import_functions;
    std::vector<std::string> delay_imports;
};
Bytes make_dll(const DllSpec& spec = DllSpec());
// The default application library's bytes as a string, for comparing entries.
std::string app_dll_text();

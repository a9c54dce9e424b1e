// Helpers of the packer's host tests.
#include "tests/pack/pack_test_util.h"

#include "payload/payload_key.h"

#include "payload/payload_format.h"
#include "tools/pack/pe/image.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

// Stores the value low byte first, the order PE fields use: 0x20B becomes 0B 02. The vector is not
// grown, so at + 1 must already lie inside it; put_u32 needs at + 3 inside it in the same way.
void put_u16(Bytes& b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

void put_u32(Bytes& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

uint16_t get_u16(const Bytes& b, size_t at)
{
    return (uint16_t)(b[at] | (b[at + 1] << 8));
}

uint32_t get_u32(const Bytes& b, size_t at)
{
    return (uint32_t)b[at] | ((uint32_t)b[at + 1] << 8) | ((uint32_t)b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

// Fills one 40-byte section header. STUB_TABLE is 0x188, so index 1 starts at 0x1B0. Fields left
// out stay zero only because make_stub starts from a zeroed buffer.
static void put_section(Bytes& b, int index, const char* name, uint32_t va, uint32_t raw_offset, uint32_t chars)
{
    size_t at = STUB_TABLE + 40 * index;
    // The name field has 8 bytes and is copied without a terminator. ".molstub" fills it exactly;
    // a longer name would run into VirtualSize.
    memcpy(&b[at], name, strlen(name));
    put_u32(b, at + 8, 0x150);  // VirtualSize
    put_u32(b, at + 12, va);
    put_u32(b, at + 16, 0x200);
    put_u32(b, at + 20, raw_offset);
    put_u32(b, at + 36, chars);
}

Bytes make_stub()
{
    // 0x400 bytes of headers and two sections of 0x200 raw bytes give 0x800.
    Bytes b(0x800, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put_u32(b, 0x3C, STUB_PE);
    memcpy(&b[STUB_PE], "PE\0\0", 4);
    put_u16(b, STUB_PE + 4, 0x8664);
    put_u16(b, STUB_PE + 6, STUB_SECTIONS);
    // Size of the optional header: 112 bytes of fixed fields and 16 data directories of 8 bytes.
    // It has to agree with STUB_TABLE, which is placed 240 bytes after STUB_OPT.
    put_u16(b, STUB_PE + 20, 240);
    put_u16(b, STUB_PE + 22, 0x22);
    put_u16(b, STUB_OPT, 0x20B);
    put_u32(b, STUB_OPT + 4, 0x200);      // SizeOfCode
    put_u32(b, STUB_OPT + 8, 0x200);      // SizeOfInitializedData
    put_u32(b, STUB_OPT + 16, 0x1000);    // entry point
    // The 64-bit image base is written as two halves, together 0x140000000.
    put_u32(b, STUB_OPT + 24, 0x40000000);
    put_u32(b, STUB_OPT + 28, 0x1);       // ImageBase high half
    put_u32(b, STUB_OPT + 32, 0x1000);
    put_u32(b, STUB_OPT + 36, 0x200);
    put_u16(b, STUB_OPT + 48, 6);          // subsystem version
    // SizeOfImage: one 0x1000 page for the headers and one for each of the two sections.
    put_u32(b, STUB_OPT + 56, 0x3000);
    put_u32(b, STUB_OPT + 60, STUB_HEADERS);
    put_u16(b, STUB_OPT + 68, 3);          // console
    put_u32(b, STUB_OPT + 108, 16);
    put_section(b, 0, ".text", 0x1000, 0x400, 0x60000020);
    put_section(b, 1, ".molstub", 0x2000, 0x600, 0x40000040);
    // Gives the section bytes a varying pattern. It must run before the mark is written, as it
    // covers 0x600 too.
    for (size_t i = 0x400; i < 0x800; i++)
        b[i] = (uint8_t)(i * 7 + 1);
    // The launcher's mark: magic, format 1, the version text.
    memcpy(&b[0x600], "MOLBSTUB", 8);
    put_u32(b, 0x608, 1);
    // Clears the pattern from the 20-byte version field, so that the text below is padded with
    // zeros.
    memset(&b[0x60C], 0, 20);
    memcpy(&b[0x60C], "0.1.0", 5);
    return b;
}

// Adds the file up as little-endian 16-bit words, with the four bytes of the checksum field
// counted as zero, and then adds the file's length. The result therefore doesn't depend on what
// the field holds at the time.
uint32_t reference_checksum(const Bytes& file, size_t field_offset)
{
    uint64_t sum = 0;
    auto byte_at = [&](size_t i) -> uint32_t {
        // Reading past the end gives 0, which supplies the missing high byte of the last word when
        // the file's length is odd.
        return i >= file.size() || (i >= field_offset && i < field_offset + 4) ? 0 : file[i];
    };
    for (size_t i = 0; i < file.size(); i += 2) {
        sum += byte_at(i) | (byte_at(i + 1) << 8);
        // Folds the carry back into the low 16 bits after each word: 0xFFFF + 0x0002 = 0x10001
        // becomes 0x0001 + 1 = 2.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return (uint32_t)sum + (uint32_t)file.size();
}

namespace {

// The process id in the name keeps test processes that run at the same time out of each other's
// folders.
fs::path scratch_root()
{
    return fs::temp_directory_path() / ("molber-pack-test-" + std::to_string(getpid()));
}

// Removes this process's scratch folders when the tests end.
struct ScratchCleanup {
    // Runs as a static destructor, after main has returned. The error_code overload is used
    // because an exception leaving a destructor would end the process.
    ~ScratchCleanup()
    {
        std::error_code ignored;
        fs::remove_all(scratch_root(), ignored);
    }
} scratch_cleanup;

}  // namespace

// Must be called from inside a running test, since current_test_info() is null outside one. The
// folder is named after suite, test and tag, so one test can hold several folders by using
// different tags.
fs::path scratch_dir(const std::string& tag)
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + tag;
    // Parameterized tests have slashes in their names, which would otherwise make nested folders:
    // "Inst/Suite.Case/0.in" becomes "Inst_Suite.Case_0.in".
    for (char& c : name) {
        if (c == '/')
            c = '_';
    }
    fs::path dir = scratch_root() / name;
    // A second call with the same tag in the same test empties the folder, and whatever the first
    // call left there is lost.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A file that can't be opened reads as empty, the same as a file of no bytes.
Bytes read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const fs::path& path, const Bytes& data)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write((const char*)data.data(), (std::streamsize)data.size());
}

void write_text(const fs::path& path, const std::string& text)
{
    write_bytes(path, Bytes(text.begin(), text.end()));
}

// Folders are listed as well as files. Links to folders are listed but not entered, which is the
// iterator's default.
std::vector<std::string> list_tree(const fs::path& dir)
{
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(fs::relative(it->path(), dir).native());
    // The iterator's order is unspecified; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Within single quotes the shell takes every character literally except the quote itself. That one
// is written by closing the string, adding an escaped quote and opening it again: it's becomes
// 'it'\''s'.
static std::string shell_quote(const std::string& arg)
{
    std::string out = "'";
    for (char c : arg) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

namespace {

// The shell command of a run: the packer replaces the shell (exec), so the
// child's process id is the packer's. A packer that waits for ever (on a
// FIFO, or walking without end) is stopped after a minute.
std::string pack_command(const fs::path& dir, const std::vector<std::string>& args, const fs::path& out_file,
                         const fs::path& err_file)
{
    // timeout sends TERM after 60 seconds and KILL 5 seconds later if the packer is still there.
    // The output files are opened after the cd, so a relative path for them would resolve inside
    // dir. run_pack_while searches for the "exec timeout -k 5 60 " text, so the two must change
    // together.
    std::string command = "cd " + shell_quote(dir.native()) + " && exec timeout -k 5 60 " + shell_quote(MOLBER_PACK_EXE);
    for (const std::string& arg : args)
        command += " " + shell_quote(arg);
    return command + " >" + shell_quote(out_file.native()) + " 2>" + shell_quote(err_file.native());
}

PackRun pack_collect(int status, const fs::path& out_file, const fs::path& err_file)
{
    PackRun run;
    // An end by signal, or a failed system() call, shows as -1, which no normal exit status can
    // be.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    Bytes err = read_bytes(err_file);
    run.err.assign(err.begin(), err.end());
    Bytes out = read_bytes(out_file);
    run.out.assign(out.begin(), out.end());
    fs::remove(err_file);
    fs::remove(out_file);
    return run;
}

// Whether process pid has file open (by path).
bool pack_has_open(pid_t pid, const fs::path& file)
{
    // Each entry of /proc/PID/fd is a link to an open file. If the process ends during the walk,
    // error is set and the answer is false.
    std::error_code error;
    fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        // A descriptor closed since it was listed gives an empty path, which doesn't match.
        if (fs::read_symlink(it->path(), ignored) == file)
            return true;
    }
    return false;
}

}  // namespace

PackRun run_pack(const fs::path& dir, const std::vector<std::string>& args)
{
    // The captured output goes beside dir and not into it, so that it never shows up among the
    // files the packer or list_tree sees there.
    fs::path err_file = dir.parent_path() / (dir.filename().native() + ".stderr");
    fs::path out_file = dir.parent_path() / (dir.filename().native() + ".stdout");
    int status = system(pack_command(dir, args, out_file, err_file).c_str());
    return pack_collect(status, out_file, err_file);
}

PackRun run_pack_while(const fs::path& dir, const std::vector<std::string>& args, const fs::path& opened,
                       const std::function<void()>& action)
{
    fs::path err_file = dir.parent_path() / (dir.filename().native() + ".stderr");
    fs::path out_file = dir.parent_path() / (dir.filename().native() + ".stdout");
    std::string command = pack_command(dir, args, out_file, err_file);
    // timeout runs the packer as its child: watch the grandchild's files.
    command.replace(command.find("exec timeout -k 5 60 "), 21, "exec ");
    // The links under /proc show resolved paths, so the watched path must be resolved too. This is
    // done before the fork, while the file is still in place; canonical() throws if it doesn't
    // exist.
    fs::path watched = fs::canonical(opened);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit leaves without running the parent's copied static
        // destructors or flushing its copied stdio buffers a second time.
        _exit(127);
    }
    int status = 0;
    bool acted = false;
    // Polls up to 60000 times with 200 microseconds between, so about 12 seconds of sleep plus the
    // time the checks take.
    for (int i = 0; i < 60000 && !acted; i++) {
        // A child that has ended is reaped here and its status is already filled in, so this path
        // returns without reaching the waitpid below.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ADD_FAILURE() << "the packer ended before it opened " << watched;
            return pack_collect(status, out_file, err_file);
        }
        // The packer isn't paused while action runs; it goes on working alongside it.
        if (pack_has_open(pid, watched)) {
            action();
            acted = true;
        } else {
            usleep(200);
        }
    }
    // Killing the child lets the blocking waitpid below return; the run's status is then -1.
    if (!acted) {
        ADD_FAILURE() << "the packer never opened " << watched;
        kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    return pack_collect(status, out_file, err_file);
}

// Returns an empty vector when the file can't be read as a stub or carries no payload. Only the
// first of these fails the test here.
Bytes packed_payload(const Bytes& exe)
{
    PeStub stub;
    std::string problem = pe_read_stub(exe.data(), exe.size(), exe.size(), stub);
    EXPECT_EQ(problem, "");
    if (!problem.empty() || !stub.has_payload)
        return Bytes();
    const PeSection& section = stub.sections.back();
    EXPECT_LE((uint64_t)section.raw_offset + section.virtual_size, exe.size());
    // VirtualSize gives the payload's exact length, whereas a section's raw size is rounded up to
    // the file alignment.
    return Bytes(exe.begin() + section.raw_offset, exe.begin() + section.raw_offset + section.virtual_size);
}

std::string packed_payload_key(const Bytes& exe)
{
    Bytes payload = packed_payload(exe);
    // One byte more than the key, for the terminator at which the conversion to std::string stops.
    char key[PAYLOAD_KEY_LENGTH + 1];
    payload_key_text(payload.data(), payload.size(), key);
    return key;
}

// Checks the payload from the outside in: magic, a single zstd frame, trailer, then the entries
// inside the decompressed stream. The checks are EXPECTs, which don't stop the function, so the
// explicit returns and breaks keep it from reading past the data; the entries read up to that
// point are still returned.
std::vector<std::pair<std::u16string, std::string>> decode_payload(const Bytes& payload)
{
    std::vector<std::pair<std::u16string, std::string>> entries;
    EXPECT_GE(payload.size(), (size_t)(PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE));
    if (payload.size() < PAYLOAD_MAGIC_SIZE + PAYLOAD_TRAILER_SIZE)
        return entries;
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 3), PAYLOAD_MAGIC);
    // Finds where the first frame ends without decompressing it, so the comparison below shows
    // whether anything lies between the frame and the trailer.
    size_t frame_size = ZSTD_findFrameCompressedSize(payload.data() + 3, payload.size() - 3);
    EXPECT_FALSE(ZSTD_isError(frame_size));
    // Exactly one frame, then the zero pair and the trailing length.
    EXPECT_EQ(frame_size, payload.size() - 3 - PAYLOAD_TRAILER_SIZE);
    size_t zero_pair = payload.size() - PAYLOAD_TRAILER_SIZE;
    EXPECT_EQ(payload[zero_pair], 0);
    EXPECT_EQ(payload[zero_pair + 1], 0);
    // The last 8 bytes, low byte first, hold the count of the bytes before them: a payload of 100
    // bytes ends in 92.
    uint64_t trailing = 0;
    for (int i = 7; i >= 0; i--)
        trailing = (trailing << 8) | payload[payload.size() - 8 + i];
    EXPECT_EQ(trailing, payload.size() - 8);

    ZSTD_frameHeader header;
    EXPECT_EQ(ZSTD_getFrameHeader(&header, payload.data() + 3, payload.size() - 3), 0u);
    EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
    EXPECT_LE(header.windowSize, 1ull << PAYLOAD_MAX_WINDOW_LOG);
    EXPECT_EQ(header.dictID, 0u);
    // The checksum may be there or not; the decoder checks it when it is.

    std::string stream;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_inBuffer in = {payload.data() + 3, frame_size, 0};
    std::vector<char> out(1 << 16);
    // ZSTD_decompressStream returns 0 once the frame is decoded and fully flushed; starting at 1
    // gets the loop going.
    size_t left = 1;
    while (left != 0) {
        ZSTD_outBuffer o = {out.data(), out.size(), 0};
        left = ZSTD_decompressStream(dctx, &o, &in);
        EXPECT_FALSE(ZSTD_isError(left));
        // The second condition catches a frame that wants more input when there is none left.
        // Without it the loop would never end.
        if (ZSTD_isError(left) || (o.pos == 0 && in.pos == in.size && left != 0))
            break;
        stream.append(out.data(), o.pos);
    }
    ZSTD_freeDCtx(dctx);

    size_t at = 0;
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign into the high half.
    auto unit = [&](size_t i) { return (char16_t)((uint8_t)stream[i] | ((uint8_t)stream[i + 1] << 8)); };
    // An entry is a UTF-16LE name, a zero unit, an 8-byte size and the contents. The name "a" with
    // the contents "hi" takes 2 + 2 + 8 + 2 = 14 bytes. A name of no units is the end marker.
    for (;;) {
        std::u16string name;
        while (at + 2 <= stream.size() && unit(at) != 0) {
            name += unit(at);
            at += 2;
        }
        EXPECT_LE(at + 2, stream.size()) << "stream ends inside a name";
        at += 2;
        // at is past the end when the stream stopped inside a name, since the terminator was
        // stepped over without being there.
        if (name.empty() || at > stream.size())
            break;
        EXPECT_LE(at + 8, stream.size());
        if (at + 8 > stream.size())
            break;
        uint64_t size = 0;
        for (int i = 7; i >= 0; i--)
            size = (size << 8) | (uint8_t)stream[at + i];
        at += 8;
        EXPECT_LE(size, stream.size() - at);
        // Compares with the bytes that remain and not at + size, which could wrap for a huge size.
        // The check above ensures at is not past the end, so the subtraction can't wrap either.
        if (size > stream.size() - at)
            break;
        entries.emplace_back(name, stream.substr(at, size));
        at += size;
    }
    EXPECT_EQ(at, stream.size()) << "bytes after the end marker";
    return entries;
}

namespace {

// Lays out strings and tables in the one section at SECTION_RVA and
// returns each piece's RVA.
struct DllData {
    enum : uint32_t { SECTION_RVA = 0x1000, SECTION_RAW = 0x400 };
    Bytes bytes;

    // Appends the piece on an 8-byte boundary: with 13 bytes present it pads to 16 and returns
    // 0x1010. An RVA once returned stays valid, because pieces are only added at the end; later
    // changes to their contents go through patch_u32.
    uint32_t put(const Bytes& piece)
    {
        while (bytes.size() % 8 != 0)
            bytes.push_back(0);
        uint32_t rva = SECTION_RVA + (uint32_t)bytes.size();
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return rva;
    }
    uint32_t put_name(const std::string& name)
    {
        Bytes piece(name.begin(), name.end());
        piece.push_back(0);
        return put(piece);
    }
};

// A lookup table of 8-byte entries: an ordinal for "#N", else a hint/name.
uint32_t put_lookup_table(DllData& data, const std::vector<std::string>& functions)
{
    // The extra entry stays zero and ends the table.
    Bytes table((functions.size() + 1) * 8, 0);
    for (size_t i = 0; i < functions.size(); i++) {
        uint64_t entry = 0;
        if (functions[i].rfind("#", 0) == 0) {
            // Bit 63 marks an import by ordinal: "#5" becomes 0x8000000000000005.
            entry = (1ull << 63) | (uint64_t)std::stoul(functions[i].substr(1));
        } else {
            // Two bytes of hint, left at 0, come before the name. The string is placed first
            // because the entry holds its RVA.
            Bytes hint_name = {0, 0};
            hint_name.insert(hint_name.end(), functions[i].begin(), functions[i].end());
            hint_name.push_back(0);
            entry = data.put(hint_name);
        }
        put_u32(table, 8 * i, (uint32_t)entry);
        put_u32(table, 8 * i + 4, (uint32_t)(entry >> 32));
    }
    return data.put(table);
}

// Descriptors of size each, the name's RVA at name_at, then a zero one;
// with functions, their lookup table at 0 and the address table at 16.
uint32_t put_import_table(DllData& data, const std::vector<std::string>& names, size_t size, size_t name_at,
                          uint32_t attributes, const std::vector<std::vector<std::string>>& functions = {})
{
    // Serves both kinds of table: import descriptors are 20 bytes with the name at 12,
    // delay-import ones 32 bytes with the name at 4. The additional zero descriptor ends the list.
    Bytes table((names.size() + 1) * size, 0);
    for (size_t i = 0; i < names.size(); i++) {
        put_u32(table, i * size, attributes);
        put_u32(table, i * size + name_at, data.put_name(names[i]));
        if (i < functions.size()) {
            // Replaces the attributes just written at offset 0. The table is built twice, so the
            // lookup and address tables are separate copies with the same contents.
            put_u32(table, i * size, put_lookup_table(data, functions[i]));
            put_u32(table, i * size + 16, put_lookup_table(data, functions[i]));
        }
    }
    return data.put(table);
}

// Fills in a field of a piece already placed, turning its RVA back into an index. The RVA must
// come from data.put, as anything below SECTION_RVA would wrap.
void patch_u32(DllData& data, uint32_t rva, uint32_t value)
{
    put_u32(data.bytes, rva - DllData::SECTION_RVA, value);
}

// An export table with an address table, its directory first: a
// forwarder is an address inside the directory, so the directory's size
// runs over the forwarders' strings after it.
void put_export_table(DllData& data, const DllSpec& spec, uint32_t& export_rva, uint32_t& export_end)
{
    // Reserves the 40-byte directory before the tables exist; its fields are patched at the end,
    // when their RVAs are known.
    export_rva = data.put(Bytes(40, 0));
    std::vector<std::string> names = spec.exports;
    // The plain exports get a fixed address that must stay outside the directory's range, or it
    // would read as a forwarder.
    std::vector<uint32_t> addresses(spec.exports.size(), 0x7000);
    for (const std::string& forward : spec.forwarded) {
        names.push_back(forward.substr(0, forward.find('=')));
        addresses.push_back(data.put_name(forward.substr(forward.find('=') + 1)));
    }
    // Taken before the export names and tables are placed, so the range covers just the directory
    // and the forwarders' strings.
    export_end = DllData::SECTION_RVA + (uint32_t)data.bytes.size();
    Bytes address_table(4 * addresses.size(), 0);
    Bytes name_rvas(4 * names.size(), 0);
    Bytes name_ordinals(2 * names.size(), 0);
    // names and addresses have equal length, since each forwarder adds one to both. Entry i gets
    // index i and, with the base of 1 set below, ordinal i + 1: "run_code" is 1 and a single
    // forwarder after it is 2.
    for (size_t i = 0; i < names.size(); i++) {
        put_u32(address_table, 4 * i, addresses[i]);
        put_u32(name_rvas, 4 * i, data.put_name(names[i]));
        put_u16(name_ordinals, 2 * i, (uint16_t)i);
    }
    patch_u32(data, export_rva + 16, 1);
    patch_u32(data, export_rva + 20, (uint32_t)addresses.size());
    patch_u32(data, export_rva + 24, (uint32_t)names.size());
    patch_u32(data, export_rva + 28, data.put(address_table));
    patch_u32(data, export_rva + 32, data.put(name_rvas));
    patch_u32(data, export_rva + 36, data.put(name_ordinals));
}

}  // namespace

// Builds the section's contents first, because the headers need its size and the RVAs of its
// tables, then writes the headers around it.
Bytes make_dll(const DllSpec& spec)
{
    DllData data;
    uint32_t export_rva = 0;
    uint32_t export_end = 0;
    if (spec.address_table) {
        put_export_table(data, spec, export_rva, export_end);
    } else {
        // The names-only form: the strings and their RVA table go in first, so the directory can
        // be written complete and needs no patching.
        Bytes name_rvas(4 * spec.exports.size(), 0);
        for (size_t i = 0; i < spec.exports.size(); i++)
            put_u32(name_rvas, 4 * i, data.put_name(spec.exports[i]));
        Bytes exports(40, 0);
        put_u32(exports, 24, (uint32_t)spec.exports.size());
        put_u32(exports, 32, data.put(name_rvas));
        export_rva = data.put(exports);
        export_end = export_rva + 40;
    }
    // An RVA of 0 stands for an absent table; the directory sizes below are set to 0 by the same
    // test.
    uint32_t import_rva =
        spec.imports.empty() ? 0 : put_import_table(data, spec.imports, 20, 12, 0, spec.import_functions);
    uint32_t delay_rva = spec.delay_imports.empty() ? 0 : put_import_table(data, spec.delay_imports, 32, 4, 1);
    // Rounds up to the file alignment: 0x2A0 bytes of data take 0x400 in the file.
    uint32_t raw = (uint32_t)((data.bytes.size() + 0x1FF) / 0x200 * 0x200);

    Bytes b(DllData::SECTION_RAW + raw, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put_u32(b, 0x3C, STUB_PE);
    memcpy(&b[STUB_PE], "PE\0\0", 4);
    put_u16(b, STUB_PE + 4, spec.machine);
    put_u16(b, STUB_PE + 6, 1);
    // A PE32 image's optional header is 16 bytes shorter: a 32-bit image
    // base, and the data directories from offset 96.
    bool pe32 = spec.magic == 0x10B;
    uint32_t dirs = STUB_OPT + (pe32 ? 96 : 112);
    put_u16(b, STUB_PE + 20, pe32 ? 224 : 240);
    put_u16(b, STUB_PE + 22, spec.dll ? 0x2022 : 0x22);
    put_u16(b, STUB_OPT, spec.magic);
    if (pe32) {
        put_u32(b, STUB_OPT + 28, 0x400000);
    } else {
        put_u32(b, STUB_OPT + 24, 0x40000000);
        put_u32(b, STUB_OPT + 28, 0x1);
    }
    put_u32(b, STUB_OPT + 32, 0x1000);
    put_u32(b, STUB_OPT + 36, 0x200);
    // SizeOfImage: a page for the headers and the section rounded up to whole pages, so 0x200 raw
    // bytes give 0x2000.
    put_u32(b, STUB_OPT + 56, 0x1000 + (raw + 0xFFF) / 0x1000 * 0x1000);
    put_u32(b, STUB_OPT + 60, DllData::SECTION_RAW);
    // The directory count sits right before the directories in both layouts, at offset 92 for PE32
    // and 108 for PE32+.
    put_u32(b, dirs - 4, 16);
    put_u32(b, dirs, export_rva);
    put_u32(b, dirs + 4, export_end - export_rva);
    put_u32(b, dirs + 8, import_rva);
    // The size of one descriptor, however many there are; the list's real end is its zero
    // descriptor.
    put_u32(b, dirs + 12, import_rva == 0 ? 0 : 20);
    // Slot 13 of the data directories is the delay-import table.
    put_u32(b, dirs + 8 * 13, delay_rva);
    put_u32(b, dirs + 4 + 8 * 13, delay_rva == 0 ? 0 : 32);
    // The section table follows the optional header directly, so this offset must agree with the
    // 224 or 240 written as its size.
    size_t at = pe32 ? STUB_OPT + 224 : STUB_TABLE;
    memcpy(&b[at], ".rdata", 6);
    put_u32(b, at + 8, (uint32_t)data.bytes.size());
    put_u32(b, at + 12, DllData::SECTION_RVA);
    put_u32(b, at + 16, raw);
    put_u32(b, at + 20, DllData::SECTION_RAW);
    put_u32(b, at + 36, 0x40000040);
    std::copy(data.bytes.begin(), data.bytes.end(), b.begin() + DllData::SECTION_RAW);
    return b;
}

std::string app_dll_text()
{
    Bytes b = make_dll();
    // Built from a range, so the zero bytes within the image are kept; building from a C string
    // would stop at the first one.
    return std::string(b.begin(), b.end());
}

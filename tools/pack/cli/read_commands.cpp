// list, verify, extract and the payload checks, over the payload scan.
#include "tools/pack/cli/read_commands.h"

#include "payload/payload_key.h"
#include "tools/pack/base/error.h"
#include "tools/pack/assemble/deps.h"
#include "tools/pack/assemble/exe.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/program.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/elf/elf_image.h"
#include "tools/pack/elf/linux_read.h"
#include "tools/pack/host/host.h"
#include "tools/pack/host/output_guard.h"
#include "tools/pack/payload/name_set.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/payload/scan.h"
#include "tools/pack/pe/headers.h"
#include "tools/pack/pe/image.h"
#include "tools/pack/pe/module.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string pack_ratio(const PayloadSummary& summary)
{
    if (summary.content_bytes == 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.1f%%", 100.0 * (double)summary.payload_bytes / (double)summary.content_bytes);
    return text;
}

// The packed executable, opened once: every reading of a command goes
// through this one descriptor, so a file replaced by path in between is
// never seen.
struct PackReading {
    explicit PackReading(const fs::path& exe) : input(pack_input_open(exe)), shown(pack_shown(exe))
    {
        try {
            place = payload_locate(input);
        } catch (...) {
            pack_input_close(input);
            throw;
        }
    }
    // A payload file, read through the caller's descriptor: the whole file.
    explicit PackReading(PackInput& payload) : input(payload), shown(payload.shown), owned(false)
    {
        place.size = payload.size;
    }
    ~PackReading()
    {
        if (owned)
            pack_input_close(input);
    }
    PackReading(const PackReading&) = delete;
    PackReading& operator=(const PackReading&) = delete;

    PayloadSummary scan(PayloadVisitor* visitor)
    {
        PayloadSummary summary;
        std::string problem = payload_scan(input, place, visitor, summary);
        if (!problem.empty())
            throw PackError("'" + shown + "' " + problem);
        return summary;
    }

    PackInput input;
    std::string shown;
    PayloadPlace place;
    bool owned = true;
};

// The rows wait for the end: a DLL's importers may come after it.
struct PackLister final : PayloadVisitor {
    std::string entry_begin(const std::u16string& name, uint64_t size) override
    {
        rows.push_back({name, size});
        imports.entry_begin(name, size);
        return std::string();
    }
    void entry_data(const uint8_t* bytes, size_t size) override { imports.entry_data(bytes, size); }
    void entry_end() override { imports.entry_end(); }

    void print() const
    {
        for (const auto& row : rows) {
            std::string by;
            for (const std::u16string& importer : imports.importers(row.first))
                by += (by.empty() ? "  (imported by " : ", ") + pack_printable(pack_utf16_to_utf8(importer));
            printf("%20llu  %s%s\n", (unsigned long long)row.second, pack_printable(pack_utf16_to_utf8(row.first)).c_str(),
                   by.empty() ? "" : (by + ")").c_str());
        }
    }

    std::vector<std::pair<std::u16string, uint64_t>> rows;
    PackImportIndex imports;
};

// The first entry, its name and (with keep_bytes) its bytes; the scan stops
// at the second.
struct PackFirstEntry final : PayloadVisitor {
    explicit PackFirstEntry(bool keep) : keep_bytes(keep) {}
    std::string entry_begin(const std::u16string& entry_name, uint64_t) override
    {
        if (seen) {
            stopped = true;
            return "(stopped after the first entry)";
        }
        seen = true;
        name = entry_name;
        return std::string();
    }
    void entry_data(const uint8_t* data, size_t size) override
    {
        if (keep_bytes)
            bytes.insert(bytes.end(), data, data + size);
        if (head.size() < PE_HEADER_LIMIT)
            head.insert(head.end(), data, data + std::min<size_t>(size, PE_HEADER_LIMIT - head.size()));
    }
    void entry_end() override {}

    bool keep_bytes;
    bool seen = false;
    bool stopped = false;
    std::u16string name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> head;  // the first bytes, where the headers are
};

PackFirstEntry pack_read_first_entry(PackReading& reading, bool keep_bytes)
{
    PackFirstEntry first(keep_bytes);
    PayloadSummary summary;
    std::string problem = payload_scan(reading.input, reading.place, &first, summary);
    if (!problem.empty() && !first.stopped)
        throw PackError("'" + reading.shown + "' " + problem);
    if (!first.seen)
        throw PackError("'" + reading.shown + "' has no entries (the first must be the application library)");
    return first;
}

PackStoredRun pack_read_stored_run(PackReading& reading)
{
    PackStoredRun linux_stored;
    if (linux_read_stored_run(reading.input, linux_stored))
        return linux_stored;
    return pack_read_run_settings(pack_read_resources(reading.input, "executable"), "'" + reading.shown + "'");
}

// Whether the payload's first entry is an executable image (not a DLL):
// what only a stored program entry makes the launcher start. Its headers
// tell, from the first bytes.
PackFirstEntry pack_first_entry_kind(PackReading& reading, bool& program)
{
    PackFirstEntry first = pack_read_first_entry(reading, false);
    if (elf_head_kind(first.head.data(), first.head.size(), program))
        return first;
    PeHeaders headers;
    program = pe_read_headers(first.head.data(), first.head.size(), headers).empty() &&
              (headers.characteristics & PE_FILE_DLL) == 0;
    return first;
}

void pack_print_program(const PackStoredRun& stored, const std::u16string& name)
{
    printf("entry: program %s\n", pack_printable(pack_utf16_to_utf8(name)).c_str());
    for (const std::u16string& arg : stored.args)
        printf("fixed argument: %s\n", pack_printable(pack_utf16_to_utf8(arg)).c_str());
}

void pack_print_env(const PackStoredRun& stored)
{
    for (const std::u16string& setting : stored.env)
        printf("environment: %s\n", pack_printable(pack_utf16_to_utf8(setting)).c_str());
}

// Every rule a single name must pass before it is written on this host.
std::string pack_extract_problem(const std::u16string& name)
{
    std::string problem = pack_name_problem(name);
    if (problem.empty())
        problem = pack_extract_name_problem(name);
    return problem;
}

fs::path pack_entry_path(const fs::path& dir, const std::u16string& name)
{
    fs::path path = dir;
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        path /= fs::u8path(pack_utf16_to_utf8(name.substr(start, end - start)));
        if (end == std::u16string::npos)
            return path;
        start = end + 1;
    }
}

// What stands in the way of writing name below dir as it is now: a link
// or a file where a directory is needed, or an existing file without
// force (or one that is not a regular file). The writer checks again; this
// keeps a refusal from coming after other files have been written.
std::string pack_target_problem(const fs::path& dir, const std::u16string& name, bool force)
{
    fs::path path = pack_entry_path(dir, name);
    fs::path level = dir;
    for (const fs::path& part : path.lexically_relative(dir)) {
        level /= part;
        std::string shown = pack_shown(level);
        PackFileInfo info = pack_file_info(level, shown);
        if (!info.link && info.kind == PackKind::missing)
            return std::string();
        if (level != path && info.link)
            return "would be written through '" + shown + "', a symbolic link; nothing is written through one";
        if (level != path && info.kind != PackKind::directory)
            return "needs '" + shown + "' as a directory, but it exists and is not one";
        if (level == path && !force)
            return "would replace '" + shown + "', which exists; use --force to overwrite it";
        if (level == path && (info.link || info.kind != PackKind::regular))
            return "would replace '" + shown + "', which exists and is not a regular file; it is left alone";
    }
    return std::string();
}

// The first reading: the rules of each name, and the names recorded; for
// extract into a folder that exists, nothing in the way there.
struct PackNameChecker final : PayloadVisitor {
    PackNameChecker(PackNameSet& s, bool h, const fs::path* d, bool f) : names(s), host(h), dir(d), force(f) {}
    std::string entry_begin(const std::u16string& name, uint64_t) override
    {
        std::string problem = host ? pack_extract_problem(name) : pack_name_problem(name);
        if (problem.empty() && dir != nullptr)
            problem = pack_target_problem(*dir, name, force);
        if (problem.empty())
            names.add(name);
        return problem;
    }
    void entry_data(const uint8_t*, size_t) override {}
    void entry_end() override {}
    PackNameSet& names;
    bool host;
    const fs::path* dir;
    bool force;
};

// The second reading, only when the first saw that names may clash: which
// entry clashes with which.
struct PackClashChecker final : PayloadVisitor {
    explicit PackClashChecker(const PackNameSet& s) : names(s) {}
    std::string entry_begin(const std::u16string& name, uint64_t) override
    {
        return names.clash(index++, name);
    }
    void entry_data(const uint8_t*, size_t) override {}
    void entry_end() override {}
    const PackNameSet& names;
    uint64_t index = 0;
};

// The payload passes all that the launcher relies on. With dir (extract),
// this host's rules too, and what is in dir already.
PayloadSummary pack_check(PackReading& reading, PackNameSet& names, const fs::path* dir, bool force)
{
    bool host = dir != nullptr;
    // A folder that does not exist yet has nothing in the way.
    std::error_code error;
    if (dir != nullptr && !fs::exists(*dir, error))
        dir = nullptr;
    PackNameChecker checker(names, host, dir, force);
    PayloadSummary summary = reading.scan(&checker);
    if (summary.entries == 0)
        throw PackError("'" + reading.shown + "' has no entries (the first must be the application library)");
    if (names.seal()) {
        PackClashChecker clashes(names);
        reading.scan(&clashes);
    }
    return summary;
}

// The last reading writes. It checks each name again, and that it is the
// one checked before: whatever the file gives now, no name that the checks
// did not pass is ever written.
struct PackWriter final : PayloadVisitor {
    PackWriter(const fs::path& d, const PackNameSet& s, bool f)
        : dir(d), real_dir(pack_real_path(d, pack_shown(d))), names(s), force(f)
    {
    }
    std::string entry_begin(const std::u16string& name, uint64_t) override
    {
        std::string problem = pack_extract_problem(name);
        if (problem.empty() && !names.same(index, name))
            problem = "is not the name checked before (the file changed while it was read)";
        index++;
        if (!problem.empty())
            return problem;
        fs::path path = pack_entry_path(dir, name);
        pack_make_parents(dir, path);
        file = pack_create_entry(real_dir, path, force);
        return std::string();
    }
    void entry_data(const uint8_t* bytes, size_t size) override { pack_output_write(file, bytes, size); }
    void entry_end() override { pack_output_commit(file); }
    fs::path dir;
    fs::path real_dir;
    const PackNameSet& names;
    bool force;
    uint64_t index = 0;
    PackOutput file;
};

}  // namespace

std::string pack_extract_name_problem(const std::u16string& name)
{
    size_t limit = pack_host_level_max_bytes();
    size_t level_bytes = 0;
    for (size_t i = 0; i < name.size(); i++) {
        char16_t unit = name[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (unit == u'\\') {
            level_bytes = 0;
            continue;
        }
        // The level's length in UTF-8, as the host's file name has it.
        level_bytes += high ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        i += high;
        if (limit != 0 && level_bytes > limit)
            return "has a level longer than this host's " + std::to_string(limit) + " bytes for a file name";
    }
    return std::string();
}

void pack_list(const fs::path& exe)
{
    PackReading reading(exe);
    printf("launcher: %s\n", pack_launcher_kind(reading.input).c_str());
    PackStoredRun stored = pack_read_stored_run(reading);
    if (stored.cached)
        printf("run directory: %s\\<key> (cached)\n", pack_printable(pack_utf16_to_utf8(stored.cache_place)).c_str());
    PackLister lister;
    PayloadSummary summary = reading.scan(&lister);
    if (stored.program && !lister.rows.empty())
        pack_print_program(stored, lister.rows[0].first);
    pack_print_env(stored);
    lister.print();
    printf("%llu %s, %llu bytes, %llu packed bytes, ratio %s\n", (unsigned long long)summary.entries,
           summary.entries == 1 ? "entry" : "entries",
           (unsigned long long)summary.content_bytes, (unsigned long long)summary.payload_bytes,
           pack_ratio(summary).c_str());
}

// The key of the payload's bytes as they lie in the file.
std::string pack_payload_key(PackReading& reading)
{
    std::vector<uint8_t> buffer(PACK_IO_CHUNK);
    PayloadKeyStream stream;
    payload_key_stream_start(&stream);
    pack_input_seek(reading.input, reading.place.offset);
    for (uint64_t left = reading.place.size; left > 0;) {
        size_t want = (size_t)std::min<uint64_t>(left, buffer.size());
        if (pack_input_read(reading.input, buffer.data(), want) != want)
            throw PackError("'" + reading.shown + "' shrank while it was read");
        payload_key_stream_add(&stream, buffer.data(), want);
        left -= want;
    }
    char key[PAYLOAD_KEY_LENGTH + 1];
    payload_key_format(payload_key_stream_end(&stream), key);
    return key;
}

void pack_verify(const fs::path& exe, bool quiet)
{
    PackReading reading(exe);
    std::string problem = pack_launcher_mark_problem(reading.input);
    if (!problem.empty())
        throw PackError("'" + reading.shown + "' " + problem);
    PackNameSet names;
    PayloadSummary summary = pack_check(reading, names, nullptr, false);
    // The launcher starts a program's first entry as it is: it must be one.
    // Without a stored program entry it loads the first entry as the
    // application library, which an executable is not.
    bool first_is_program = false;
    PackFirstEntry head = pack_first_entry_kind(reading, first_is_program);
    if (!pack_read_stored_run(reading).program && first_is_program)
        throw PackError("'" + reading.shown + "' stores no program entry, but its first entry '" +
                        pack_utf16_to_utf8(head.name) + "' is an executable: the launcher would load it as the "
                        "application library and stop (attach takes --exe NAME for a program's payload)");
    if (pack_read_stored_run(reading).program) {
        PackFirstEntry first = pack_read_first_entry(reading, true);
        std::string kind_problem = pack_entry_kind_problem(first.bytes, true);
        if (!kind_problem.empty())
            throw PackError("'" + reading.shown + "' stores a program entry, but its first entry '" +
                            pack_utf16_to_utf8(first.name) + "' " + kind_problem);
    }
    // A cached run trusts the stored key; a population that finds it is
    // not the payload's hash uses no cache.
    std::string stored_key = pack_read_stored_run(reading).key;
    if (!stored_key.empty()) {
        std::string key = pack_payload_key(reading);
        if (key != stored_key)
            throw PackError("'" + reading.shown + "' stores the payload key " + stored_key + ", but its payload's is " +
                            key + ": the file changed after it was packed, and a cached run would use no cache");
    }
    if (quiet)
        return;
    printf("%s: OK: %llu %s, %llu bytes, %s%s\n", pack_printable(reading.shown).c_str(),
           (unsigned long long)summary.entries, summary.entries == 1 ? "entry" : "entries",
           (unsigned long long)summary.content_bytes,
           summary.has_checksum ? "content checksum matches" : "no content checksum",
           stored_key.empty() ? "" : ", stored payload key matches");
}

void pack_show_program(const fs::path& exe)
{
    // info reads any PE file's resources: the payload is looked for only
    // where they say the entry is a program.
    PackStoredRun stored;
    {
        PackInputOwner file(exe);
        stored = pack_read_run_settings(pack_read_resources(file.input, "executable"), "'" + pack_shown(exe) + "'");
    }
    if (!stored.program) {
        pack_print_env(stored);
        return;
    }
    PackReading reading(exe);
    PackFirstEntry first = pack_read_first_entry(reading, false);
    pack_print_program(stored, first.name);
    PeHeaders headers;
    if (!pe_read_headers(first.head.data(), first.head.size(), headers).empty())
        printf("program image: not a PE image\n");
    else if (headers.magic == PE_MAGIC_PE32 && headers.machine == PE_MACHINE_I386)
        printf("program image: 32-bit x86 (PE32; 64-bit Windows runs it through WOW64)\n");
    else if (headers.magic == PE_MAGIC_PE32_PLUS && headers.machine == PE_MACHINE_AMD64)
        printf("program image: 64-bit x86-64 (PE32+)\n");
    else
        printf("program image: machine 0x%X, %s\n", headers.machine, headers.magic == PE_MAGIC_PE32 ? "PE32" : "PE32+");
    pack_print_env(stored);
}

void pack_extract(const fs::path& exe, const fs::path& dir, bool force)
{
    PackReading reading(exe);
    PackNameSet names;
    pack_check(reading, names, &dir, force);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw PackError("cannot create '" + pack_shown(dir) + "': " + error.message());
    PackWriter writer(dir, names, force);
    try {
        reading.scan(&writer);
    } catch (...) {
        pack_output_discard(writer.file);
        throw;
    }
    if (writer.index != names.size())
        throw PackError("'" + reading.shown + "' changed while it was read: it has fewer entries than checked");
}

std::u16string pack_check_payload(PackInput& payload, bool& program)
{
    PackReading reading(payload);
    PackNameSet names;
    pack_check(reading, names, nullptr, false);
    return pack_first_entry_kind(reading, program).name;
}

void pack_extract_payload(const fs::path& exe, const fs::path& output)
{
    pack_check_output_place(output);
    pack_refuse_output_over(output, {{exe, "the packed executable"}});
    PackReading reading(exe);
    PackNameSet names;
    pack_check(reading, names, nullptr, false);
    PackOutput file = pack_output_create(output, false);
    try {
        std::vector<uint8_t> buffer(PACK_IO_CHUNK);
        pack_input_seek(reading.input, reading.place.offset);
        for (uint64_t left = reading.place.size; left > 0;) {
            size_t want = (size_t)std::min<uint64_t>(left, buffer.size());
            if (pack_input_read(reading.input, buffer.data(), want) != want)
                throw PackError("'" + reading.shown + "' shrank while it was read");
            pack_output_write(file, buffer.data(), want);
            left -= want;
        }
        pack_output_commit(file);
    } catch (...) {
        pack_output_discard(file);
        throw;
    }
}

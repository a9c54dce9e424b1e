// list, verify and extract over the payload scan.
#include "tools/pack/pack_extract.h"

#include "tools/pack/pack_error.h"
#include "tools/pack/pack_exe.h"
#include "tools/pack/pack_host.h"
#include "tools/pack/pack_names.h"
#include "tools/pack/payload_inspect.h"

#include <stdio.h>

#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lists, verifies and extracts the entries of a packed executable, all through pack_scan_file,
// which opens the file, locates the payload and hands its entries to a visitor. The visitors print
// names, check names or write files, and report a problem by returning a non-empty string from
// entry_begin. Extraction scans twice, first with the name checker and then with the writer, and
// the writer relies on the rules that the checker enforced.
std::string pack_ratio(const PayloadSummary& summary)
{
    // Avoids a division by zero when there is no content. Otherwise 250 packed bytes for 1000
    // bytes of content give 25.0%.
    if (summary.content_bytes == 0)
        return "-";
    char text[32];
    snprintf(text, sizeof text, "%.1f%%", 100.0 * (double)summary.payload_bytes / (double)summary.content_bytes);
    return text;
}

PayloadSummary pack_scan_file(const fs::path& exe, PayloadVisitor* visitor)
{
    PackInput input = pack_input_open(exe);
    PayloadSummary summary;
    std::string problem;
    try {
        PayloadPlace place = payload_locate(input);
        problem = payload_scan(input, place, visitor, summary);
    } catch (...) {
        // PackInput holds a bare FILE pointer without a destructor, so the file must be closed on
        // this path as well as on the normal one.
        pack_input_close(input);
        throw;
    }
    pack_input_close(input);
    // A problem that the scan returns as text becomes a PackError here, after the file is closed.
    if (!problem.empty())
        throw PackError("'" + pack_shown(exe) + "' " + problem);
    return summary;
}

struct PackLister final : PayloadVisitor {
    std::string entry_begin(const std::u16string& name, uint64_t size) override
    {
        // Twenty columns fit the largest 64-bit size, so the names line up.
        printf("%20llu  %s\n", (unsigned long long)size, pack_utf16_to_utf8(name).c_str());
        return std::string();
    }
    void entry_data(const uint8_t*, size_t) override {}
    void entry_end() override {}
};

// The checks every name passes before anything is written: the packer's
// rules, the extraction rules, and no name twice (in any case).
struct PackNameChecker final : PayloadVisitor {
    std::string entry_begin(const std::u16string& name, uint64_t) override
    {
        std::string problem = pack_name_problem(name);
        if (problem.empty())
            problem = pack_extract_name_problem(name);
        // Converts the name to UTF-8 and back, because pack_entry_path builds the path from the
        // UTF-8 form. A name that does not survive the trip unchanged would be written under
        // another name.
        if (problem.empty() && !pack_utf8_to_utf16(pack_utf16_to_utf8(name), decoded))
            problem = "is not valid UTF-16";
        if (problem.empty() && decoded != name)
            problem = "has a lone surrogate";
        // Names are compared in folded form, so a.txt and A.TXT collide here instead of
        // overwriting each other on a file system that ignores case.
        if (problem.empty() && !seen.insert(pack_fold_name(name)).second)
            problem = "appears twice (names differ in case only or are equal)";
        return problem;
    }
    void entry_data(const uint8_t*, size_t) override {}
    void entry_end() override {}
    std::set<std::u16string> seen;
    std::u16string decoded;
};

// Adds the levels one at a time, so bin\app.txt becomes dir, then bin, then app.txt with the
// separator of the host. The name must have passed PackNameChecker: a level that starts with a
// slash would replace the whole path instead of extending it.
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

struct PackWriter final : PayloadVisitor {
    PackWriter(const fs::path& d, bool f) : dir(d), force(f) {}
    std::string entry_begin(const std::u16string& name, uint64_t) override
    {
        fs::path path = pack_entry_path(dir, name);
        pack_make_parents(dir, path);
        // Holds just the entry being written. pack_extract reaches into it to discard that entry
        // when the scan fails.
        file = pack_create_entry(path, force);
        return std::string();
    }
    void entry_data(const uint8_t* bytes, size_t size) override { pack_output_write(file, bytes, size); }
    void entry_end() override { pack_output_commit(file); }
    fs::path dir;
    bool force;
    PackOutput file;
};

// Only the part before the first dot counts, so nul.tar.gz is refused like NUL, and COM7.log like
// COM7.
bool pack_is_device_name(const std::u16string& level)
{
    std::u16string base = pack_fold_name(level.substr(0, level.find(u'.')));
    static const char16_t* const devices[] = {u"CON", u"PRN", u"AUX", u"NUL", u"CONIN$", u"CONOUT$"};
    for (const char16_t* device : devices) {
        if (base == device)
            return true;
    }
    // COM1..COM9 and LPT1..LPT9 (digits only; superscripts count on some
    // Windows versions and are refused with them).
    if (base.size() == 4 && (base.compare(0, 3, u"COM") == 0 || base.compare(0, 3, u"LPT") == 0))
        return (base[3] >= u'0' && base[3] <= u'9') || base[3] == 0xB9 || base[3] == 0xB2 || base[3] == 0xB3;
    return false;
}

}  // namespace

std::string pack_extract_name_problem(const std::u16string& name)
{
    if (name.find(u'/') != std::u16string::npos)
        return "contains a forward slash";
    size_t start = 0;
    for (;;) {
        size_t end = name.find(u'\\', start);
        // For the last level end is npos, and the oversized count makes substr take the rest of
        // the name.
        std::u16string level = name.substr(start, end - start);
        // Windows drops trailing dots and spaces: ".. " would become "..".
        if (!level.empty() && (level.back() == u'.' || level.back() == u' '))
            return "has a level that ends in a dot or a space";
        if (pack_is_device_name(level))
            return "has a level that is a Windows device name";
        if (end == std::u16string::npos)
            return std::string();
        start = end + 1;
    }
}

void pack_list(const fs::path& exe)
{
    // Printed before the scan, so this line and some entries may already be out when a damaged
    // payload throws.
    printf("launcher: %s\n", pack_launcher_kind(exe).c_str());
    PackLister lister;
    PayloadSummary summary = pack_scan_file(exe, &lister);
    printf("%llu entries, %llu bytes, %llu packed bytes, ratio %s\n", (unsigned long long)summary.entries,
           (unsigned long long)summary.content_bytes, (unsigned long long)summary.payload_bytes,
           pack_ratio(summary).c_str());
}

void pack_verify(const fs::path& exe)
{
    // No visitor is needed, as the scan does the checking itself. The OK line is reached only when
    // it did not throw.
    PayloadSummary summary = pack_scan_file(exe, nullptr);
    printf("%s: OK: %llu entries, %llu bytes, %s\n", pack_shown(exe).c_str(), (unsigned long long)summary.entries,
           (unsigned long long)summary.content_bytes,
           summary.has_checksum ? "content checksum matches" : "no content checksum");
}

void pack_extract(const fs::path& exe, const fs::path& dir, bool force)
{
    PackNameChecker checker;
    // Runs to the end before the folder is created, so a payload that is refused here leaves
    // nothing behind.
    pack_scan_file(exe, &checker);
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        throw PackError("cannot create '" + pack_shown(dir) + "': " + error.message());
    PackWriter writer(dir, force);
    try {
        pack_scan_file(exe, &writer);
    } catch (...) {
        // Removes the entry that was being written when the scan failed. Entries finished before
        // it stay in the folder.
        pack_output_discard(writer.file);
        throw;
    }
}

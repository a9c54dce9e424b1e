// molber-pack info: a packed executable's launcher version, icon, version
// record, manifest, run-directory template, payload key and program entry,
// as its resources hold them.
#include "tools/pack/cli/info.h"

#include "templates/template_expand.h"
#include "tools/pack/assemble/identity.h"
#include "tools/pack/assemble/run_settings.h"
#include "tools/pack/base/error.h"
#include "tools/pack/cli/read_commands.h"
#include "tools/pack/elf/linux_read.h"
#include "tools/pack/payload/scan.h"
#include "tools/pack/payload/names.h"
#include "tools/pack/pe/manifest.h"
#include "tools/pack/pe/stub_mark.h"

#include <stdio.h>

namespace fs = std::filesystem;

// Prints an executable's identity in a fixed order, reading first and printing after. A file that
// linux_info takes is finished there; any other is opened once for its resource tree, launcher
// mark and payload place. The icon, version, manifest and run settings then come from the tree in
// memory, and only the program entry makes the file be opened again. A file without a payload
// still shows its resources, but leaves before the program and key lines. Problems leave as
// PackError, which pack_main turns into a message and status 2.
void pack_info(const fs::path& exe)
{
    if (linux_info(exe))
        return;
    std::vector<ResEntry> tree;
    StubMark mark;
    std::string no_payload;
    {
        // The block ends the owner's life before pack_show_program opens the same path again;
        // tree, mark and no_payload are declared outside because the printing below needs them.
        PackInputOwner file(exe);
        tree = pack_read_resources(file.input, "executable");
        PackInput& input = file.input;
        // Seeks before every read, so stub_mark_read may ask for offsets in any order.
        PeReadFn read = [&input](uint64_t offset, uint8_t* buffer, size_t size) -> size_t {
            pack_input_seek(input, offset);
            return pack_input_read(input, buffer, size);
        };
        std::string problem = stub_mark_read(read, input.size, mark);
        if (!problem.empty())
            throw PackError("executable '" + input.shown + "' " + problem);
        std::vector<uint8_t> prefix = pack_input_headers(input, "executable");
        PayloadPlace place;
        // An empty text means that a payload was found; otherwise it holds the reason, which is
        // printed below and decides which later lines appear.
        no_payload = payload_find_section(prefix.data(), prefix.size(), input.size, place);
    }
    printf("launcher version: %s\n", mark.present ? mark.launcher_version.c_str() : "unknown (no launcher mark)");
    // What follows is what the file's resources hold; without a payload the
    // file is no packed executable, and nothing of it is the launcher's.
    if (!no_payload.empty())
        printf("payload: none: it %s, so it is not a packed executable\n", pack_printable(no_payload).c_str());

    std::vector<IconImage> icons;
    std::string shown = "'" + pack_shown(exe) + "'";
    std::string icon_text = "none";
    if (pack_group_images(tree, shown, icons)) {
        // "none" has to go first, since the loop takes an empty text as the sign that no comma is
        // due. Two images give, for example, "16x16, 256x256 (PNG)".
        icon_text.clear();
        for (const IconImage& icon : icons)
            icon_text += (icon_text.empty() ? "" : ", ") + std::to_string(icon.width) + "x" +
                         std::to_string(icon.height) + (icon.png ? " (PNG)" : "");
    }
    printf("icon: %s\n", pack_printable(icon_text).c_str());

    std::vector<const ResEntry*> records = res_of_type(tree, RES_TYPE_VERSION);
    VersionRecord record;
    if (records.empty()) {
        printf("version: none\n");
    } else {
        std::string problem = version_read(records[0]->data.data(), records[0]->data.size(), record);
        // The lines above are already on stdout by now, so a broken version record ends a partly
        // printed report.
        if (!problem.empty())
            throw PackError(shown + " " + problem);
        printf("version: file %s, product %s\n", version_number_text(record.file_version).c_str(),
               version_number_text(record.product_version).c_str());
        for (const auto& s : record.strings)
            printf("  %s: %s\n", pack_printable(pack_utf16_to_utf8(s.first)).c_str(),
                   pack_printable(pack_utf16_to_utf8(s.second)).c_str());
    }

    std::vector<const ResEntry*> manifests = res_of_type(tree, RES_TYPE_MANIFEST);
    if (manifests.empty()) {
        printf("manifest: none\n");
    } else {
        std::string text(manifests[0]->data.begin(), manifests[0]->data.end());
        std::string dpi = manifest_dpi_awareness(text);
        printf("manifest: level %s, DPI awareness %s\n", pack_printable(manifest_level(text)).c_str(),
               dpi.empty() ? "none" : pack_printable(dpi).c_str());
    }

    PackStoredRun stored = pack_read_run_settings(tree, shown);
    if (stored.cached) {
        // The cached case comes first because its place is the folder above <key>, not a template.
        // With neither a cache nor a stored template, the launcher's own is shown only if there is
        // a payload; otherwise no line is printed.
        printf("run directory: %s\\<key> (cached: unpacked once per payload, checked before every run)\n",
               pack_printable(pack_utf16_to_utf8(stored.cache_place)).c_str());
    } else if (!stored.run_dir_stored && no_payload.empty()) {
        std::u16string spec;
        for (const wchar_t* p = TARGET_DIR_SPEC; *p != 0; p++)
            spec += (char16_t)*p;
        printf("run directory: %s (the launcher's own)\n", pack_printable(pack_utf16_to_utf8(spec)).c_str());
    } else if (stored.run_dir_stored) {
        printf("run directory: %s\n", pack_printable(pack_utf16_to_utf8(stored.run_dir)).c_str());
    }
    // A missing payload is a result here, not an error: the command still ends with status 0.
    if (!no_payload.empty())
        return;
    pack_show_program(exe);
    printf("payload key: %s\n", stored.key.empty() ? "none stored (a cached run hashes the payload)"
                                                    : (stored.key + " (stored at pack time)").c_str());
}

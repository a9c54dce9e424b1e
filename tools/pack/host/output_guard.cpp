// Checking the output's place, and comparing the output with the inputs by
// identity (device and file number on POSIX, volume and file index on
// Windows).
#include "tools/pack/host/output_guard.h"

#include "tools/pack/base/error.h"
#include "tools/pack/host/host.h"

namespace fs = std::filesystem;

void pack_refuse_output_over(const fs::path& output, const std::vector<PackInputFile>& inputs)
{
    std::error_code error;
    // A missing output (or a dangling link) cannot be any input.
    if (!fs::exists(output, error))
        return;
    for (const PackInputFile& input : inputs) {
        if (fs::equivalent(output, input.path, error))
            throw PackError("output '" + pack_shown(output) + "' is " + input.role + " '" + pack_shown(input.path) +
                            "'; nothing was written");
    }
}

void pack_check_output_place(const fs::path& output)
{
    std::string shown = pack_shown(output);
    if (pack_file_info(output, shown).kind == PackKind::directory)
        throw PackError("the output '" + shown + "' is a directory");
    fs::path folder = output.parent_path();
    if (folder.empty())
        return;
    std::string folder_shown = pack_shown(folder);
    PackKind kind = pack_file_info(folder, folder_shown).kind;
    if (kind == PackKind::missing)
        throw PackError("the folder '" + folder_shown + "' does not exist");
    if (kind != PackKind::directory)
        throw PackError("the folder '" + folder_shown + "' is not a directory");
}

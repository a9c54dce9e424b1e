// molber-pack: packs an application library and its files into a copy of
// the launcher stub, as the stub's last section.
#include "tools/pack/pack_error.h"
#include "tools/pack/pack_exe.h"
#include "tools/pack/pack_sources.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <exception>
#include <string>
#include <vector>

namespace {

int pack_fail(const std::string& message)
{
    fprintf(stderr, "molber-pack: error: %s\n", message.c_str());
    return 2;
}

std::filesystem::path pack_stub_path(const std::string& given)
{
    return given.empty() ? pack_default_stub() : std::filesystem::u8path(given);
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App cli{"Packs an application into a copy of the launcher stub.", "molber-pack"};
    cli.require_subcommand(1);

    std::string app;
    std::vector<std::string> adds;
    std::string stub;
    std::string output;
    std::string payload;
    PayloadOptions options;

    CLI::App* build = cli.add_subcommand("build", "Packs the application library and the files added.");
    build->add_option("--app", app, "The application library (entry 1, named by its file name).")->required();
    build->add_option("--add", adds, "SRC[=DEST]: a file as DEST, or the files below a directory under DEST.")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    build->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    build->add_option("--level", options.level, "The zstd compression level.");
    build->add_option("-o,--output", output, "The packed executable to write.")->required();

    CLI::App* attach = cli.add_subcommand("attach", "Attaches a ready-made payload byte for byte.");
    attach->add_option("--payload", payload, "The payload file.")->required();
    attach->add_option("--stub", stub, "The launcher stub (default: ../share/molber/molber-launcher.exe).");
    attach->add_option("-o,--output", output, "The packed executable to write.")->required();

    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return cli.exit(e);
        return pack_fail(e.what());
    }

    try {
        if (build->parsed()) {
            std::vector<PackSource> sources;
            pack_add_app(sources, app);
            for (const std::string& argument : adds)
                pack_add_argument(sources, argument);
            pack_order_sources(sources);
            pack_exe_build(pack_stub_path(stub), sources, options, std::filesystem::u8path(output));
        } else {
            pack_exe_attach(pack_stub_path(stub), std::filesystem::u8path(payload), std::filesystem::u8path(output));
        }
    } catch (const std::exception& e) {
        return pack_fail(e.what());
    }
    return 0;
}

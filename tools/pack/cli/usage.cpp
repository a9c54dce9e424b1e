// Answers to a command line that names no subcommand, or a wrong one.
#include "tools/pack/cli/usage.h"

#include <stdio.h>

namespace {

int pack_usage_fail(const std::string& message)
{
    fprintf(stderr, "molber-pack: error: %s (see molber-pack --help)\n", message.c_str());
    return 2;
}

std::string pack_subcommand_names(const CLI::App& cli)
{
    std::string names;
    std::vector<const CLI::App*> subs = cli.get_subcommands([](const CLI::App*) { return true; });
    for (size_t i = 0; i < subs.size(); i++)
        names += (i == 0 ? "" : i + 1 == subs.size() ? " and " : ", ") + subs[i]->get_name();
    return names;
}

// The subcommand of that name, or null after printing the error.
CLI::App* pack_find_subcommand(CLI::App& cli, const std::string& name)
{
    try {
        return cli.get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
        pack_usage_fail("'" + name + "' is not a subcommand; the subcommands are " + pack_subcommand_names(cli));
        return nullptr;
    }
}

}  // namespace

int pack_usage_check(CLI::App& cli, int argc, char** argv)
{
    if (argc < 2)
        return pack_usage_fail("no subcommand given; the subcommands are " + pack_subcommand_names(cli));
    std::string first = argv[1];
    if (first == "help") {
        if (argc == 2) {
            fputs(cli.help().c_str(), stdout);
            return 0;
        }
        CLI::App* sub = pack_find_subcommand(cli, argv[2]);
        if (sub == nullptr)
            return 2;
        fputs(sub->help().c_str(), stdout);
        return 0;
    }
    // An option before any subcommand: the parser's own answer would be
    // that a subcommand is required, without naming what it was given.
    if (!first.empty() && first[0] == '-' && first != "-h" && first != "--help" && first != "--version")
        return pack_usage_fail("'" + first + "' is not an option of molber-pack itself; options follow the "
                               "subcommand, and the subcommands are " + pack_subcommand_names(cli));
    if (first.empty() || first[0] == '-')
        return -1;
    return pack_find_subcommand(cli, first) == nullptr ? 2 : -1;
}

std::string pack_usage_hint(CLI::App& cli)
{
    std::vector<CLI::App*> parsed = cli.get_subcommands();
    return " (see molber-pack " + (parsed.empty() ? std::string("--help") : "help " + parsed[0]->get_name()) + ")";
}

// The command lines the parser would answer poorly: no subcommand, an
// unknown one (CLI11 takes it for a stray argument), "help [SUBCOMMAND]",
// and the hint after a parse error.
#pragma once
#include <string>

#include <CLI/CLI.hpp>

// Returns the exit status when the command line is settled here (the help
// printed, or an error printed as "molber-pack: error: ..."), else -1.
int pack_usage_check(CLI::App& cli, int argc, char** argv);
// " (see molber-pack help SUBCOMMAND)" for the subcommand being parsed,
// else " (see molber-pack --help)".
std::string pack_usage_hint(CLI::App& cli);

// molber-pack's commands that read a packed executable or a payload: list,
// verify and extract, the program lines of info, and attach's check of a
// payload.
#pragma once
#include <filesystem>
#include <string>

#include "tools/pack/host/host.h"

// Each reads the executable through one descriptor, prints to stdout and
// throws a PackError on the first problem. verify checks every rule that a
// build applies and the launcher relies on: the format, each name, no name
// twice, no name both a file and a directory, at least one entry.
// A program entry's image lists it first, with its fixed arguments, and
// verify checks that it is a PE32+ x86-64 executable.
void pack_list(const std::filesystem::path& exe);
void pack_verify(const std::filesystem::path& exe, bool quiet = false);
// The lines "entry: program NAME", "fixed argument: TEXT" and "program
// image: ..." of a program entry's image (nothing of these for a library
// entry's), then "environment: NAME=VALUE" for each stored setting.
void pack_show_program(const std::filesystem::path& exe);
// Writes the entries below dir (created when missing). The whole payload,
// with the rules of verify and this host's own, is checked before the first
// file is written.
void pack_extract(const std::filesystem::path& exe, const std::filesystem::path& dir, bool force);
// Writes the executable's payload, checked as verify checks it, byte for
// byte to output: a file that attach takes.
void pack_extract_payload(const std::filesystem::path& exe, const std::filesystem::path& output);
// Checks a payload file as verify checks a packed executable's payload
// (read through payload's descriptor); throws a PackError naming it.
// Returns the first entry's name, and whether it is an executable image.
std::u16string pack_check_payload(PackInput& payload, bool& program);

// Why a payload name that passes the packer's rules still cannot be written
// on this host: a level longer than the host's file names. Empty when it is fine.
std::string pack_extract_name_problem(const std::u16string& name);

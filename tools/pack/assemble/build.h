// A build from start to end: the stub chosen and checked, the sources
// collected with their dependencies, the identity prepared, the output
// guarded, the exe written with its progress and summary on stderr.
#pragma once
#include <filesystem>
#include <string>

struct BuildRequest;

void build_run(const BuildRequest& request);

// The stub named (empty: the default), which must exist; with windowed it
// must be the windowed launcher. Throws a PackError.
std::filesystem::path build_stub_path(const std::string& given, bool windowed);

// molber-pack info: what a packed executable shows of its identity.
#pragma once
#include <filesystem>

// The identity of a packed executable, on stdout.
void pack_info(const std::filesystem::path& exe);

// Refusing an output that is one of the inputs: the packed executable
// replaces its target by a rename at the end, which would silently destroy
// an application library, a packed file or the stub given as the output.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

struct PackInputFile {
    std::filesystem::path path;
    std::string role;  // for the message, e.g. "the launcher stub"
};

// Throws a PackError when output names the same file as any input, by a
// different path, through a symbolic link or as a hard link. Files are
// compared, not their spellings.
void pack_refuse_output_over(const std::filesystem::path& output, const std::vector<PackInputFile>& inputs);

// Throws a PackError when the output cannot be written where it is named:
// it is a directory, or its folder does not exist (or is not a directory).
// Called before any work, so that a long build does not end on it.
void pack_check_output_place(const std::filesystem::path& output);

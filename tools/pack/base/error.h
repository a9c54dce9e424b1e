// The packer's one failure type: its text is the message main prints after
// "molber-pack: error: ", and every failure means exit status 2.
#pragma once
#include <stdexcept>
#include <string>

struct PackError : std::runtime_error {
    explicit PackError(const std::string& message) : std::runtime_error(message) {}
};

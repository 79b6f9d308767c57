// The pass-phrase prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

struct PasswordAnswer {
    std::string text;            // trimmed; returned also with an error (may be partial)
    std::optional<Error> error;  // end of input, read failure, stty failure
};

// Writes prompt to outFd, reads one line from standard input with echo off when it is a terminal.
PasswordAnswer GetPassword(std::string_view prompt, int outFd);

}  // namespace ferri

// The private hand-over file between launcher and daemon.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

struct TempFile {
    std::string path;            // set whenever the file was created, also with an error
    std::optional<Error> error;
};

TempFile CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid, std::string_view prefix);
std::optional<Error> DeleteTempFiles(const std::string& path);

}  // namespace ferri

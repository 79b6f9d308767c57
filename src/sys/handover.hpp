// The private hand-over file between launcher and daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

struct TempFile {
    std::string path;  // set whenever the file was created, also with an error
    std::optional<Error> error;
};

// Creates a new file named prefix + a random number in TempDir(), private from its first byte, holding
// data, with the given mode and owner.
TempFile CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid, std::string_view prefix);
// Removes path (a file or an empty directory) when it lies inside TempDir(); anything else is left
// alone without an error.
std::optional<Error> DeleteTempFiles(const std::string& path);

// CreateTempByData in the directory dir, drawing the numbers of the names from number.
TempFile CreateTempIn(const std::string& dir, std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                      std::string_view prefix, const std::function<Result<uint32_t>()>& number);

// $TMPDIR when set and not empty, otherwise "/tmp".
std::string TempDir();
// Whether path, lexically cleaned, lies below the directory dir (also cleaned).
bool InsideDir(std::string_view path, std::string_view dir);

}  // namespace ferri

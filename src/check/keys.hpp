// The configuration keys the program knows, level by level, and the written keys that look like a
// slip of one of them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/spelling.hpp"

namespace ferri {

// A place in the configuration's tree that holds keys.
enum class KeyLevel { Top, Tunnel, Listen, Connect, CertEntry, CaEntry };
std::string_view LevelName(KeyLevel level);

// Every key a level knows, in small letters. The one table to extend with a new key.
const std::vector<std::string_view>& KnownKeys(KeyLevel level);

// A written key that the decoder ignores but that looks like a known one.
struct KeyWarning {
    int tunnel = -1;         // the tunnel it is in, or -1 outside the tunnel list
    std::string path;        // "tunnels[0].listen.adress"
    std::string key;         // as written
    std::string suggestion;  // the known key it resembles
    bool misplaced = false;  // suggestion is a key of another level, not a spelling of one here
    std::string belongsTo;   // for a misplaced key: where it is known ("a certificate entry")
    size_t offset = 0;       // of the key's opening quote in the scanned text
};

// Walks the preprocessed configuration text (JSON) and reports the keys that resemble a known key:
// the same letters ignoring case, '-' and '_'; a known key of another level; or within two edits
// of a known key of this level. Other unknown keys are left alone. Keys come in the order they are
// written, a key written twice twice. Text that is no JSON (or nests deeper than 256) gives none.
std::vector<KeyWarning> ScanKeys(std::string_view json);

// What is wrong with the key, as a finding's detail: 'key "adress" is not known; did you mean
// "address"? It is ignored'.
std::string SlipDetail(const KeyWarning& w);

// At a start: one warning per slip in the configuration file at path (read and preprocessed again),
// naming its line and column in the file the operator wrote. A file that cannot be read gives none:
// the start reports that itself.
void warnKeySlips(const std::string& path, bool mono);

}  // namespace ferri

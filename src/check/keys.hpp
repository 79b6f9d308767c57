// The configuration keys the program knows, level by level, and the written keys that look like a
// slip of one of them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
};

// Walks the preprocessed configuration text (JSON) and reports the keys that resemble a known key:
// the same letters ignoring case, '-' and '_'; a known key of another level; or within two edits
// of a known key of this level. Other unknown keys are left alone. Text that is no JSON gives none.
std::vector<KeyWarning> ScanKeys(std::string_view json);

// The number of single-character insertions, deletions, substitutions and swaps of neighbours
// between a and b, capped just above limit.
int EditDistance(std::string_view a, std::string_view b, int limit);

}  // namespace ferri

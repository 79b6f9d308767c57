// How far apart two words are: for telling a slip of the keyboard from a word meant otherwise.
#pragma once

#include <string_view>

namespace ferri {

// The number of single-character insertions, deletions, substitutions and swaps of neighbours
// between a and b, capped just above limit.
int EditDistance(std::string_view a, std::string_view b, int limit);

}  // namespace ferri

// Offsets of preprocessed text back to positions in the files the operator wrote.
#include "config/source_map.hpp"

#include <algorithm>

namespace ferri {

int SourceMap::AddFile(const std::string& path) {
    files_.push_back(path);
    return static_cast<int>(files_.size()) - 1;
}

void SourceMap::Add(size_t offset, int file, int line, size_t column0) {
    // A piece that adds no byte is hidden by the next one at the same offset.
    if (!pieces_.empty() && pieces_.back().offset == offset) {
        pieces_.back() = Piece{offset, file, line, column0};
        return;
    }
    pieces_.push_back(Piece{offset, file, line, column0});
}

std::optional<SourcePosition> SourceMap::Find(size_t offset) const {
    if (pieces_.empty()) return std::nullopt;
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](size_t off, const Piece& p) { return off < p.offset; });
    if (it != pieces_.begin()) --it;
    const size_t into = offset >= it->offset ? offset - it->offset : 0;
    return SourcePosition{&files_[static_cast<size_t>(it->file)], it->line, it->column0 + into + 1};
}

std::string SourceMap::Describe(size_t offset) const {
    auto pos = Find(offset);
    if (!pos) return "offset " + std::to_string(offset);
    return "line " + std::to_string(pos->line) + ", column " + std::to_string(pos->column) + " of file " + *pos->file;
}

}  // namespace ferri

// Where each byte of preprocessed configuration text came from: file, line and column as the operator wrote them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ferri {

struct SourcePosition {
    const std::string* file;  // owned by the map
    int line;                 // from 1
    size_t column;            // byte column in that line, from 1
};

// The preprocessor joins lines of several files into one text; the map takes an offset of that text
// back to the file and line it was read from. Built once, then only read.
class SourceMap {
  public:
    // Registers a file and returns its number for Add.
    int AddFile(const std::string& path);
    // The bytes of the text from offset on come from line `line` of file `file`, starting at byte
    // `column0` (from 0) of that line. Calls come in increasing offset order.
    void Add(size_t offset, int file, int line, size_t column0);

    // Where the byte at offset came from; an offset past the last piece counts on from its start, so
    // that the end of the text points just after the last byte that was read. Empty for an empty map.
    std::optional<SourcePosition> Find(size_t offset) const;
    // "line N, column C of file PATH", or without a map "offset N".
    std::string Describe(size_t offset) const;

  private:
    struct Piece {
        size_t offset;
        int file;
        int line;
        size_t column0;
    };
    std::vector<std::string> files_;
    std::vector<Piece> pieces_;
};

}  // namespace ferri

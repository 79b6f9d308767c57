// Comment, include and continued lines of a configuration file, and the delimiter checks between lines.
#include "config/preprocess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "config/source_map.hpp"
#include "sys/paths.hpp"

namespace ferri {

namespace {

// Length of the white-space character (Unicode's notion, UTF-8 encoded) that starts s, or 0.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    const unsigned c0 = b(0);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0d)) return 1;
    if (c0 == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (c0 == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
    if (c0 == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
        return 3;
    }
    if (c0 == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
    if (c0 == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
    return 0;
}

// Length of the white-space character that ends s, or 0.
size_t trailingSpace(std::string_view s) {
    for (size_t len : {3u, 2u, 1u}) {
        if (s.size() >= len && leadingSpace(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trimSpace(std::string_view s) {
    while (size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

std::string_view trimRight(std::string_view s, std::string_view set) {
    const size_t e = s.find_last_not_of(set);
    return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool endsInLiteral(std::string_view out) {
    if (out.size() < 5) return false;
    const auto lowerEnd = [&](size_t n) {
        std::string t(out.substr(out.size() - n));
        for (char& c : t) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return t;
    };
    return lowerEnd(5) == "false" || lowerEnd(4) == "true" || lowerEnd(4) == "null";
}

Error delimiterError(const char* what, int n, const std::string& path) {
    return Error{std::string("Invalid ") + what + " in line " + std::to_string(n) + " of file " + path};
}

// A file as the kernel knows it, so that one reached by two spellings is still one file.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

// One preprocessing run: the text and its map are shared by every file of the run, each file
// appending to them in turn.
struct Walk {
    std::vector<FileId> open;  // the files being preprocessed, outermost first
    int depth = 0;
    std::string out;
    SourceMap map;
};

Error tooLarge(const std::string& name, int n, const std::string& path) {
    return Error{"include of " + name + " in line " + std::to_string(n) + " of file " + path +
                 " makes the configuration larger than " + std::to_string(kMaxConfigTextSize >> 20) + " MiB"};
}

Result<void> preprocess(std::string_view text, const std::string& path, Walk& walk);

Result<void> include(std::string_view trimmed, const std::string& path, int n, Walk& walk) {
    std::string name(trimRight(trimmed.substr(1), "/"));
    if (!startsWith(name, "/")) name = JoinPath(DirPath(path), name);

    if (walk.depth >= kMaxIncludeDepth) {
        return Err(Error{"include of " + name + " in line " + std::to_string(n) + " of file " + path +
                         " nested too deeply (more than " + std::to_string(kMaxIncludeDepth) + " levels)"});
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        for (const FileId& id : walk.open) {
            if (id == FileId{st.st_dev, st.st_ino}) {
                return Err(Error{name + " includes itself through line " + std::to_string(n) + " of file " + path});
            }
        }
        // Preprocessing never makes a file longer, so its size tells before reading it.
        if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxConfigTextSize - walk.out.size()) {
            return Err(tooLarge(name, n, path));
        }
    }
    auto text = ReadConfigText(name, /*regularOnly=*/true);
    if (!text) return Err(text.error());
    if (text->size() > kMaxConfigTextSize - walk.out.size()) return Err(tooLarge(name, n, path));

    walk.open.push_back(FileId{st.st_dev, st.st_ino});
    ++walk.depth;
    auto done = preprocess(*text, name, walk);
    --walk.depth;
    walk.open.pop_back();
    return done;
}

Result<void> preprocess(std::string_view text, const std::string& path, Walk& walk) {
    std::string& all = walk.out;
    // The delimiter checks look at this file's own output only, not at what the including file wrote.
    const size_t start = all.size();
    const auto out = [&] { return std::string_view(all).substr(start); };
    const int file = walk.map.AddFile(path);
    // Text of the file itself after what its includes brought can pass the bound too.
    const auto append = [&](std::string_view piece, std::string_view line, int n) -> std::optional<Error> {
        if (piece.empty()) return std::nullopt;
        if (piece.size() > kMaxConfigTextSize - all.size()) {
            return Error{"line " + std::to_string(n) + " of file " + path + " makes the configuration larger than " +
                         std::to_string(kMaxConfigTextSize >> 20) + " MiB"};
        }
        walk.map.Add(all.size(), file, n, static_cast<size_t>(piece.data() - line.data()));
        all += piece;
        return std::nullopt;
    };
    std::optional<size_t> column;  // set while a group of continued lines is open
    int n = 0;
    size_t pos = 0;
    for (bool more = true; more;) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
            more = false;
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++n;

        const std::string_view trimmed = trimSpace(line);
        const std::string_view content = trimRight(line, "\n \r\t");

        if (!column && (startsWith(trimmed, "#") || startsWith(trimmed, "//"))) continue;
        if (!column && startsWith(trimmed, "%")) {
            auto included = include(trimmed, path, n, walk);
            if (!included) return Err(included.error());
            continue;
        }
        if (endsWith(trimmed, " \\")) {
            std::string_view piece = endsWith(content, " \\") ? content.substr(0, content.size() - 2) : content;
            if (!column) {
                // The group's text starts just after the opening quote of its value: the third
                // quote of a "key": "value line, else the first.
                std::array<size_t, 3> quotes{};
                size_t found = 0;
                for (size_t i = 0; i < piece.size() && found < 3; ++i) {
                    if (piece[i] == '"') quotes[found++] = i;
                }
                if (found == 3 && !endsWith(piece.substr(quotes[2] + 1), "\\")) {
                    column = quotes[2] + 1;
                } else {
                    column = found > 0 ? quotes[0] + 1 : piece.size() + 1;
                }
            } else {
                // A line shorter than the column has nothing at or after it.
                piece = piece.size() > *column ? piece.substr(*column) : std::string_view{};
            }
            if (auto err = checkJsonError(out(), piece, path, n)) return Err(*err);
            if (auto err = append(piece, line, n)) return Err(*err);
            continue;
        }
        if (!column) {
            if (auto err = checkJsonError(out(), content, path, n)) return Err(*err);
            if (auto err = append(content, line, n)) return Err(*err);
        } else {
            if (content.size() > *column) {
                if (auto err = append(content.substr(*column), line, n)) return Err(*err);
            }
            column.reset();
        }
    }
    return {};
}

}  // namespace

std::optional<Error> checkJsonError(std::string_view out, std::string_view piece, const std::string& path, int n) {
    piece = trimSpace(piece);
    if (piece.empty()) return std::nullopt;
    out = trimSpace(out);
    const char last = out.empty() ? '\0' : out.back();
    const auto lastIn = [&](std::string_view set) { return !out.empty() && set.find(last) != std::string_view::npos; };
    const bool literal = endsInLiteral(out);

    switch (piece.front()) {
        case '{':
        case '[':
            if (out.empty() || lastIn(",:[")) return std::nullopt;
            return delimiterError("left delimiter ({[)", n, path);
        case '}':
        case ']':
            if (out.empty() || lastIn("0123456789\"[]{}") || literal) return std::nullopt;
            return delimiterError("right delimiter (}])", n, path);
        case '"':
            if (out.empty() || lastIn(",:[{")) return std::nullopt;
            return delimiterError("quotatine mark (\")", n, path);
        case ',':
            if (out.empty() || lastIn("0123456789\"]}") || literal) return std::nullopt;
            return delimiterError("comma (,)", n, path);
        case ':':
            if (lastIn("\"")) return std::nullopt;
            return delimiterError("colon (:)", n, path);
        default:
            return std::nullopt;
    }
}

Result<Preprocessed> PreprocessSource(std::string_view text, const std::string& path) {
    Walk walk;
    // The file itself counts as open, so that including it again is caught at once.
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        walk.open.push_back(FileId{st.st_dev, st.st_ino});
    }
    auto done = preprocess(text, path, walk);
    if (!done) return Err(done.error());
    return Preprocessed{std::move(walk.out), std::move(walk.map)};
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& path) {
    auto done = PreprocessSource(text, path);
    if (!done) return Err(done.error());
    return std::move(done->text);
}

Result<std::string> ReadConfigText(const std::string& path, bool regularOnly) {
    // The system calls would silently cut the name at the first NUL and read another file.
    if (path.find('\0') != std::string::npos) return Err(SysError("stat", path, EINVAL));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(SysError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return Err(Error{path + " isn't a file"});
    const auto notRegular = [&] { return Err(Error{path + " isn't a regular file"}); };
    if (regularOnly && !S_ISREG(st.st_mode)) return notRegular();

    // Without waiting: a name swapped for a FIFO after the test must not block the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regularOnly ? O_NONBLOCK : 0));
    if (fd < 0) return Err(SysError("open", path, errno));
    if (regularOnly && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return notRegular();
    }
    std::string text;
    std::array<char, 65536> buf;
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Err(SysError("read", path, err));
        }
        // A device or pipe named by mistake must not fill the memory.
        if (text.size() + static_cast<size_t>(got) > kMaxConfigFileSize) {
            ::close(fd);
            return Err(
                Error{"read " + path + ": file is larger than " + std::to_string(kMaxConfigFileSize >> 20) + " MiB"});
        }
        text.append(buf.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    return text;
}

std::optional<Preprocessed> ReadPreprocessed(const std::string& path) {
    auto abs = AbsPath(path);
    if (!abs) return std::nullopt;
    auto text = ReadConfigText(*abs);
    if (!text) return std::nullopt;
    auto source = PreprocessSource(*text, *abs);
    if (!source) return std::nullopt;
    return std::move(*source);
}

}  // namespace ferri

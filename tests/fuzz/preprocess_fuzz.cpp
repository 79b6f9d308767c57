// Fuzzes the preprocessor and the decoder together, as a configuration file is read: any text either
// fails with a message or yields one line of JSON, and a decoded record survives the hand-over file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "config/json_codec.hpp"
#include "config/preprocess.hpp"

namespace {

void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "preprocess fuzz: %s\n", what);
        std::abort();
    }
}

void Put(const std::string& path, const char* text) { std::ofstream(path) << text; }

// A private directory with a few files to include: a fragment, a file that includes itself, a
// directory. The input itself is read as a file of that directory that does not exist.
const std::string& Dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/ferri-pre-fuzz-XXXXXX";
        Require(::mkdtemp(tmpl) != nullptr, "no temporary directory");
        const std::string d = tmpl;
        Put(d + "/inc.json", "# fragment\n\"user\": \"u\",\n\"group\": \"g\",\n");
        Put(d + "/tunnel.json", "{\"listen\": {\"port\": 1}, \"connect\": {\"address\": \"h\", \"port\": 2}}");
        Put(d + "/loop.json", "%loop.json\n");
        ::mkdir((d + "/sub").c_str(), 0700);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Includes must stay inside the directory: no absolute names, no way up.
    if (text.find("%/") != std::string_view::npos || text.find("..") != std::string_view::npos) return 0;

    const std::string path = Dir() + "/fuzz.json";
    auto pre = ferri::PreprocessSource(text, path);
    if (!pre) {
        Require(!pre.error().message.empty(), "empty error message");
        return 0;
    }
    const std::string* out = &pre->text;
    Require(out->find('\n') == std::string::npos, "line feed in the output");
    // Every byte of the output goes back to a place in this file or an included one.
    for (size_t off = 0; off <= out->size(); off += 1 + off / 8) {
        auto at = pre->map.Find(off);
        if (out->empty()) break;
        Require(at.has_value() && at->line >= 1 && at->column >= 1, "offset without a source position");
        if (off < out->size() && *at->file == path) {
            // A byte of the input itself: it is there, at that line and column.
            size_t lineStart = 0;
            for (int l = 1; l < at->line; ++l) lineStart = text.find('\n', lineStart) + 1;
            Require(lineStart + at->column - 1 < text.size() && text[lineStart + at->column - 1] == (*out)[off],
                    "source position holds another byte");
        }
    }

    ferri::Config cfg;
    auto decoded = ferri::DecodeConfig(*out, cfg, false, &pre->map);
    if (!decoded) {
        Require(!decoded.error().message.empty(), "empty decode error message");
        return 0;
    }
    // The daemon reads the hand-over file through the preprocessor too: its layout must pass.
    const std::string handover = ferri::EncodeConfig(cfg, " ");
    auto again = ferri::PreprocessJson(handover, path);
    Require(again.has_value(), "hand-over layout rejected by the preprocessor");
    ferri::Config back;
    Require(ferri::DecodeConfig(*again, back).has_value(), "preprocessed hand-over text does not decode");
    Require(back == cfg, "hand-over record differs");
    return 0;
}

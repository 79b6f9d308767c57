// The configuration's JSON form: decoding in place (keys without regard to case, in file order)
// and encoding in the exact hand-over layout.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "config/model.hpp"
#include "config/source_map.hpp"
#include "sys/error.hpp"

namespace ferri {

// Decodes text into cfg in place. With display set, the loaded-data keys ("cert_pem", "key_pem",
// "ca_pem") are ignored like unknown keys (the display twins have no such members).
//
// Keys match members without regard to ASCII letter case; unknown keys are skipped whatever their
// value. A key met again is decoded again: a later text, number or flag replaces the earlier one, a
// list is replaced by the later list (its elements start from fresh records), and a record ("listen",
// "connect") is decoded into again, so members the later text leaves out keep their values. null
// makes a list absent and leaves every other member as it is. The text must be valid UTF-8 holding
// exactly one object; errors name the field ("tunnels[0].listen.port") and the kinds involved.
// Every error gives the position (of the value at fault, or of the syntax error) and never text of
// the file (it may be a pass phrase): through map, the file, line and column the operator wrote;
// without one, line and column of text.
//
// With places, the position of every value decoded into a member is stored under the member's
// field path ("tunnels[0].listen.client-auth"), a later value replacing an earlier one.
using ValuePlaces = std::map<std::string, std::string>;
Result<void> DecodeConfig(std::string_view text, Config& cfg, bool display = false, const SourceMap* map = nullptr,
                          ValuePlaces* places = nullptr);

// Encodes cfg: indentUnit per nesting level, no line prefix, no final line feed. With display
// set, the loaded-data members are left out.
std::string EncodeConfig(const Config& cfg, std::string_view indentUnit, bool display = false);

// The record as JSON indented by four blanks per level.
std::string String(const Config& cfg);

// Appends s as a JSON string: "<", ">", "&", U+2028 and U+2029 escaped, each byte that is not part of
// valid UTF-8 written as \ufffd.
void WriteJsonString(std::string& out, std::string_view s);

// The length of the valid UTF-8 sequence starting at text[pos], or 0 when the byte there starts none.
size_t Utf8SequenceLength(std::string_view text, size_t pos);

}  // namespace ferri

// Terminal rendering of indented JSON text: escape decoding, line wrapping, plain and colour renderers.
#pragma once

#include <string>
#include <string_view>

namespace ferri {

std::string decodeEscapeText(std::string_view text);
std::string multiLines(std::string_view text, int indent, int width, std::string_view marker);
std::string PlainJSON(std::string_view text, int width);
std::string ColorJSON(std::string_view text, std::string_view keyColor, int width);

}  // namespace ferri

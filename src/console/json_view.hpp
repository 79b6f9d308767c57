// Terminal rendering of indented JSON text: escape decoding, line wrapping, plain and colour renderers.
#pragma once

#include <string>
#include <string_view>

namespace ferri {

// Turns the encoder's "\u0026", "\u003c" and "\u003e" back into "&", "<" and ">"; nothing else changes.
std::string decodeEscapeText(std::string_view text);

// Wraps a value that starts in column indent to width (0: no wrapping); line feeds in the text are shown
// as their escape at a line end. Cuts count bytes. No line feed after the last piece.
std::string multiLines(std::string_view text, int indent, int width, std::string_view marker);

// Renders the encoder's indented JSON line by line; every output line ends in a line feed.
std::string PlainJSON(std::string_view text, int width);

// PlainJSON in colour (keyColor "" gives member names "34"), with one more line feed at the end.
std::string ColorJSON(std::string_view text, std::string_view keyColor, int width);

}  // namespace ferri

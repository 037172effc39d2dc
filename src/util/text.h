#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace certpull {

// Double-quotes text the way error messages show addresses and program names:
// a backslash before '"' and '\', C escapes for control characters, \xNN for
// bytes that are not valid UTF-8, printable UTF-8 kept as it is.
std::string quote(std::string_view text);

// Whether text holds a control character other than tab and line feed: C0,
// DEL or C1, which a terminal acts on and a log splits or reads a priority at.
bool hasActingControls(std::string_view text);

// text with each such control character escaped as quote() escapes it, all
// else as it is: for text shown as it was printed, its lines kept.
std::string escapedControls(std::string_view text);

// The system's description of an error number, first letter in lower case
// ("no such file or directory"), as every message of this tool shows it.
std::string errnoText(int error);

// Length of the valid UTF-8 sequence at text[i] (1 for ASCII), or 0: overlong
// forms, surrogates, values above U+10FFFF and cut-short sequences are not
// valid. codePoint, when given, receives the decoded value.
std::size_t utf8Length(std::string_view text, std::size_t i, char32_t* codePoint = nullptr);

enum class HexCase { lower, upper };

// Appends the two hex digits of byte.
void appendHex(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// ASCII letters only: names on the wire and host names are ASCII.
char asciiLower(char c);
std::string asciiLower(std::string_view text);

// text with its first letter in lower case, the way messages embed system texts.
std::string lowerFirst(std::string text);

// The pieces between separators, left to right, matches not overlapping;
// adjacent, leading and trailing separators give empty pieces, so the result
// is never empty.
std::vector<std::string_view> splitKeepingEmpty(std::string_view text, std::string_view separator);

// A time bound as messages show it: "60s", or "250ms" for one that is not
// whole seconds. Every bound's text comes from here, so it always matches the
// bound itself.
std::string durationText(std::chrono::milliseconds bound);

// An environment variable's value, "" when unset. Every read of the
// environment goes through here, so one place says what an unset value means.
std::string environmentText(const char* name);

}  // namespace certpull

// The quoted form of a text, as error texts show paths and values (and as
// the agent's failed calls show a whole error text):
//   - the text between two double quotes;
//   - backslash and double quote get a backslash in front;
//   - tab, carriage return, newline and NUL become \t \r \n \0;
//   - any other non-printable character becomes \u{hex} (lower-case hex of
//     its code point): controls, separators other than the blank, format
//     characters, private-use characters, non-characters and combining marks;
//   - every other character, non-ASCII letters included, stands unchanged.
// The input is UTF-8. A byte that starts no valid UTF-8 sequence is written
// as the replacement character U+FFFD, so the result is always valid UTF-8
// (a status message must be, or clients cannot decode the answer).
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view text);

// True when the code point is written as \u{hex} by Quote().
bool IsEscapedCodePoint(char32_t cp);

}  // namespace base

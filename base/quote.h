// The two quoted forms of texts: Quote() for the agent's error texts, QuoteGo()
// for balsard's. Both are pure functions of their input.
#pragma once

#include <string>
#include <string_view>

namespace base {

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
std::string Quote(std::string_view text);

// True when the code point is written as \u{hex} by Quote().
bool IsEscapedCodePoint(char32_t cp);

// Which multi-byte sequences QuoteGo() copies unchanged.
enum class QuoteGoUtf8 {
  // Only valid UTF-8 (base/utf8.h): the gRPC status texts.
  kStrict,
  // Any lead byte followed by the continuation bytes (10xxxxxx) it announces,
  // unchecked for overlong forms, surrogates and values above U+10FFFF:
  // C2..DF lead two bytes, E0..EF and F5..FF three, F0..F4 four. The log
  // records and the command line's messages have always been written so; the
  // result is then not always valid UTF-8.
  kLoose,
};

// Go's %q form of a text, as balsard's logs, command line and gRPC status
// texts show values:
//   - the text between two double quotes;
//   - backslash and double quote get a backslash in front;
//   - \a \b \f \n \r \t \v stand for those seven control characters;
//   - every other byte below 0x20, DEL (0x7f) and every byte >= 0x80 that
//     starts no sequence accepted by utf8 becomes \xNN (lower-case hex);
//   - accepted sequences stand unchanged, whatever their character (C1
//     controls, U+00A0, format characters and U+FFFD included).
// Unlike Quote(), nothing is replaced by U+FFFD.
std::string QuoteGo(std::string_view text, QuoteGoUtf8 utf8);

}  // namespace base

// Text forms shared by the logs and the command line: quoted strings and
// durations, written the way operators read them in balsard's output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/quote.h"

namespace logging {

// s in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v,
// other control bytes and bytes that start no UTF-8-shaped sequence as \xNN;
// the rest stays as is (base::QuoteGo, kLoose, which says what passes).
inline std::string Quote(std::string_view s) { return base::QuoteGo(s, base::QuoteGoUtf8::kLoose); }

// A duration as a decimal number with unit suffixes, using the largest
// fitting units and no trailing zeros: "0s", "750ns", "1.5µs",
// "612.345678ms", "1.5s", "2m3.5s", "1h0m0s", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace logging

/*
 * Turns a command line into option values and positionals, and holds separate helpers for counts
 * and JSON strings. ParseArgs walks the arguments once, splits each option into a name and an
 * optional inline value, and resolves it through FindLong or FindShort against the caller's table.
 * Values are stored under the long name, so an alias and its long form fill the same entry.
 */
#include "tools/common/args.h"

#include <charconv>
#include <cstdio>

namespace tools {
namespace {

const OptionDef* FindLong(const std::vector<OptionDef>& defs, std::string_view name) {
  for (const auto& s : defs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const OptionDef* FindShort(const std::vector<OptionDef>& defs, char alias) {
  for (const auto& s : defs) {
    if (s.alias != 0 && s.alias == alias) return &s;
  }
  return nullptr;
}

}  // namespace

base::Result<ParsedArgs> ParseArgs(const std::vector<std::string>& args, size_t begin,
                                   const std::vector<OptionDef>& defs, bool stop_at_positional) {
  ParsedArgs out;
  bool options_done = false;
  for (size_t i = begin; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Tested before "--", so once options have ended a further "--" is kept as a positional.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.positional.push_back(a);
      if (stop_at_positional) options_done = true;
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    const OptionDef* def = nullptr;
    std::string shown;
    std::string inline_value;
    bool has_inline = false;
    if (a[1] == '-') {
      std::string_view body(a);
      body.remove_prefix(2);
      // Only the first '=' splits: "--name=a=b" gives the value "a=b". "--name=" gives an empty
      // value, which is why has_inline is tracked apart from the text.
      const size_t eq = body.find('=');
      if (eq != std::string_view::npos) {
        inline_value = std::string(body.substr(eq + 1));
        has_inline = true;
        body = body.substr(0, eq);
      }
      shown = "--" + std::string(body);
      def = FindLong(defs, body);
    } else {
      shown = a.substr(0, 2);
      // A short option must stand alone: "-t5" is looked up as nothing and reported whole.
      def = a.size() == 2 ? FindShort(defs, a[1]) : nullptr;
      if (def == nullptr) shown = a;
    }
    if (def == nullptr) return base::Error("unknown option " + shown);
    if (!def->takes_value) {
      if (has_inline) return base::Error("option " + shown + " takes no value");
      out.values[def->name] = "";
      continue;
    }
    if (!has_inline) {
      if (i + 1 >= args.size()) return base::Error("option " + shown + " needs a value");
      // Takes the next argument as it stands, even one with a leading dash, and moves i past it.
      inline_value = args[++i];
    }
    out.values[def->name] = inline_value;
  }
  return out;
}

base::Result<uint64_t> ParseCount(std::string_view text, bool allow_suffix) {
  const auto bad = [&] { return base::Error("bad number \"" + std::string(text) + "\""); };
  uint64_t mult = 1;
  std::string_view digits = text;
  if (allow_suffix && !digits.empty()) {
    switch (digits.back()) {
      case 'K': case 'k': mult = 1ull << 10; break;
      case 'M': case 'm': mult = 1ull << 20; break;
      case 'G': case 'g': mult = 1ull << 30; break;
      default: break;
    }
    if (mult != 1) digits.remove_suffix(1);
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check rejects trailing text such as "1.5"; a bare "K" leaves no digits.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return bad();
  // Dividing avoids the overflow it tests for: with G the largest v allowed is 17179869183.
  if (v > UINT64_MAX / mult) return bad();
  return v * mult;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Without the unsigned cast, bytes from 0x80 up could be negative and be escaped as
        // control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tools

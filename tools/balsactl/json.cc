/*
 * Parses a document by recursive descent in one forward pass. Value picks the kind from the first
 * character and hands over to String, Array or Object, and the last two call Value again for what
 * they hold. They share one cursor and one line counter, and the first error ends the parse and is
 * passed up unchanged.
 */
#include "tools/balsactl/json.h"

#include <cctype>
#include <tuple>

namespace balsactl {
namespace {

base::Error AtLine(int line, const std::string& text) { return base::Error("line " + std::to_string(line) + ": " + text); }

class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  base::Result<Json> Document() {
    auto v = Value();
    if (!v.ok()) return v;
    // White space may follow the value, nothing else: "{} x" parses the object and then fails on
    // the x.
    Skip();
    if (pos_ != s_.size()) return AtLine(line_, "text after the JSON document");
    return v;
  }

 private:
  // The line counter moves here and nowhere else. The cast matters because isspace is undefined
  // for negative char values.
  void Skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) {
      if (s_[pos_] == '\n') ++line_;
      ++pos_;
    }
  }
  base::Error Bad(const std::string& what) { return AtLine(line_, "bad JSON: " + what); }

  base::Result<Json> Value() {
    Skip();
    Json v;
    // Taken after Skip, so it is the line of the value's first character and not that of the comma
    // or colon before it.
    v.line = line_;
    if (pos_ >= s_.size()) return Bad("unexpected end");
    const char c = s_[pos_];
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == '"') {
      auto str = String();
      if (!str.ok()) return std::move(str).error();
      v.type = Json::Type::kString;
      v.text = *str;
      return v;
    }
    for (const auto& [word, type, truth] : {std::tuple{"true", Json::Type::kBool, true},
                                            std::tuple{"false", Json::Type::kBool, false},
                                            std::tuple{"null", Json::Type::kNull, false}}) {
      // Matches a prefix, so "truex" yields true and leaves the x, which the caller then rejects.
      // Near the end of the text compare uses only the characters left.
      if (s_.compare(pos_, std::string(word).size(), word) == 0) {
        pos_ += std::string(word).size();
        v.type = type;
        v.truth = truth;
        return v;
      }
    }
    // Takes the longest run of number characters without converting it or checking its range:
    // "-12.5e3," gives the text "-12.5e3" and stops at the comma.
    const size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                s_[pos_] == 'e' || s_[pos_] == 'E' || s_[pos_] == '+' || s_[pos_] == '-')) {
      ++pos_;
    }
    if (pos_ == start) return Bad(std::string("unexpected '") + c + "'");
    v.type = Json::Type::kNumber;
    v.text = s_.substr(start, pos_ - start);
    return v;
  }

  // The cursor must be on the opening quote, as both callers check. On success it is just past the
  // closing one.
  base::Result<std::string> String() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\n') return Bad("line break in a string");
      if (c == '\\') {
        // Leaves the loop, not a switch, so a backslash at the very end is reported as an
        // unterminated string below.
        if (pos_ >= s_.size()) break;
        c = s_[pos_++];
        switch (c) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            unsigned cp = 0;
            for (int k = 0; k < 4; ++k, ++pos_) {
              if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
                return Bad("bad \\u escape");
              }
              const char h = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_])));
              // Shifts in one hex digit at a time: 0041 gives 0, 0, 4, then 4 * 16 + 65 - 64 = 65,
              // the letter A.
              cp = cp * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : h - 'a' + 10);
            }
            // The result must fit one char of out; larger values would need encoding as several
            // bytes. Non-ASCII bytes written directly in the string are copied as they are.
            if (cp > 0x7f) return Bad("non-ASCII \\u escape");
            c = static_cast<char>(cp);
            break;
          }
          default: break;  // '"', '\\', '/'
        }
      }
      out += c;
    }
    if (pos_ >= s_.size()) return Bad("unterminated string");
    ++pos_;
    return out;
  }

  base::Result<Json> Array() {
    Json v;
    v.type = Json::Type::kArray;
    v.line = line_;
    ++pos_;
    Skip();
    // The empty array is handled before the loop because a value must follow each comma: "[1,]"
    // fails in Value on the ']'.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return v;
    }
    for (;;) {
      auto item = Value();
      if (!item.ok()) return item;
      v.items.push_back(std::move(*item));
      Skip();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        return v;
      }
      return Bad("expected ',' or ']'");
    }
  }

  base::Result<Json> Object() {
    Json v;
    v.type = Json::Type::kObject;
    v.line = line_;
    ++pos_;
    Skip();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      Skip();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Bad("expected a member name");
      auto name = String();
      if (!name.ok()) return std::move(name).error();
      Skip();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Bad("expected ':'");
      ++pos_;
      auto item = Value();
      if (!item.ok()) return item;
      // Members stay in document order and a repeated name is kept, so {"a":1,"a":2} gives two
      // entries.
      v.members.emplace_back(*name, std::move(*item));
      Skip();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      return Bad("expected ',' or '}'");
    }
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

base::Result<Json> ParseJsonDocument(const std::string& text) { return JsonReader(text).Document(); }

}  // namespace balsactl

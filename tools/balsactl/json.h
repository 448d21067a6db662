// A small JSON reader for balsactl's table files: the document as a tree
// of values, each with the line it starts on, so that errors can name it.
// Strings take the escapes of JSON (Unicode escapes only for ASCII); numbers are kept
// as their text.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace balsactl {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject } type = Type::kNull;
  int line = 0;
  std::string text;  // string contents, or the number's digits
  bool truth = false;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;
};

// The one value text holds. Errors: "line N: bad JSON: <what>".
base::Result<Json> ParseJsonDocument(const std::string& text);

}  // namespace balsactl

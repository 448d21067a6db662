// A strict check of proto3 wire data against a message's field list, run
// before the generated parser. The generated parser treats a known field that
// arrives with the wrong wire type as an unknown field and keeps going; the
// agent's messages must not decode in that case. Unknown field numbers are
// skipped; a string field must hold valid UTF-8 (base/utf8.h).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/result.h"

namespace ttrpc {

enum class FieldKind { kVarint, kString, kBytes, kMessage };

struct MessageShape;

struct FieldShape {
  uint32_t number;
  FieldKind kind;
  const MessageShape* nested = nullptr;  // for kMessage
};

struct MessageShape {
  const char* name;
  std::initializer_list<FieldShape> fields;
};

// Ok when bytes are a well-formed encoding of the message. The error text
// names the message and the fault, e.g.
// "CopyFileRequest: field 3 has wire type 2, want 0".
base::Status CheckWire(std::string_view bytes, const MessageShape& shape);

}  // namespace ttrpc

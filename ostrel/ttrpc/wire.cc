/*
 * Walks a message's encoded bytes once and reports the first fault found, without building a
 * message. CheckWire starts Check at depth 0. Check reads one tag at a time, passes over the
 * values of unlisted numbers with Skip, and hands listed fields to CheckKnown, which calls Check
 * again for a nested message. They share a Cursor that moves forward, and a failed read ends the
 * whole check.
 */
#include "ostrel/ttrpc/wire.h"

#include <string>

#include "base/utf8.h"

namespace ttrpc {
namespace {

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLen = 2;
constexpr int kWireStartGroup = 3;
constexpr int kWireEndGroup = 4;
constexpr int kWireFixed32 = 5;
constexpr int kMaxDepth = 32;

struct Cursor {
  std::string_view data;
  size_t pos = 0;
  bool done() const { return pos >= data.size(); }
};

// Joins seven bits per byte, lowest group first: 0x96 0x01 gives 0x16 + (1 << 7) = 150. On failure
// out is left unset.
bool ReadVarint(Cursor* c, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 70; shift += 7) {
    if (c->done()) return false;
    const auto b = static_cast<uint8_t>(c->data[c->pos++]);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;  // more than 10 bytes
}

int WantWireType(FieldKind kind) {
  return kind == FieldKind::kVarint ? kWireVarint : kWireLen;
}

const FieldShape* Find(const MessageShape& shape, uint32_t number) {
  for (const auto& f : shape.fields) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

base::Error Fault(const MessageShape& shape, const std::string& what) {
  return base::Error(std::string(shape.name) + ": " + what);
}

base::Status Check(std::string_view bytes, const MessageShape& shape, int depth);

// Skips one value of an unknown field.
bool Skip(Cursor* c, int wire_type) {
  // The fixed-width cases move pos before testing it, so after a false return pos may lie beyond
  // the data and the cursor must not be used again.
  uint64_t v;
  switch (wire_type) {
    case kWireVarint: return ReadVarint(c, &v);
    case kWireFixed64: c->pos += 8; return c->pos <= c->data.size();
    case kWireFixed32: c->pos += 4; return c->pos <= c->data.size();
    case kWireLen:
      // Compares with the bytes left instead of adding v to pos, because a huge v could wrap the
      // sum. ReadVarint leaves pos within the data, so the subtraction cannot wrap.
      if (!ReadVarint(c, &v) || v > c->data.size() - c->pos) return false;
      c->pos += v;
      return true;
    default: return false;
  }
}

base::Status CheckKnown(Cursor* c, const FieldShape& f, const MessageShape& shape, int depth) {
  uint64_t v;
  if (f.kind == FieldKind::kVarint) {
    if (!ReadVarint(c, &v)) return Fault(shape, "truncated varint in field " + std::to_string(f.number));
    return base::Ok();
  }
  if (!ReadVarint(c, &v) || v > c->data.size() - c->pos) {
    return Fault(shape, "truncated length-delimited field " + std::to_string(f.number));
  }
  const std::string_view value = c->data.substr(c->pos, v);
  c->pos += v;
  if (f.kind == FieldKind::kString && !base::IsValidUtf8(value)) {
    return Fault(shape, "field " + std::to_string(f.number) + " is not valid UTF-8");
  }
  // A message field without a nested shape is accepted with its contents unchecked.
  if (f.kind == FieldKind::kMessage && f.nested) return Check(value, *f.nested, depth + 1);
  return base::Ok();
}

base::Status Check(std::string_view bytes, const MessageShape& shape, int depth) {
  // The outermost message has depth 0, so 32 levels below it pass and the 33rd fails. This bounds
  // the recursion on the stack.
  if (depth > kMaxDepth) return Fault(shape, "nested too deeply");
  Cursor c{bytes};
  while (!c.done()) {
    uint64_t tag;
    if (!ReadVarint(&c, &tag)) return Fault(shape, "truncated tag");
    const uint64_t number = tag >> 3;
    const int wire_type = static_cast<int>(tag & 7);
    // The upper limit is 2^29 - 1, so the cast to uint32_t below loses nothing.
    if (number == 0 || number > 0x1fffffff) return Fault(shape, "invalid field number " + std::to_string(number));
    if (wire_type == kWireStartGroup || wire_type == kWireEndGroup || wire_type > kWireFixed32) {
      return Fault(shape, "unsupported wire type " + std::to_string(wire_type) + " in field " + std::to_string(number));
    }
    const FieldShape* f = Find(shape, static_cast<uint32_t>(number));
    if (!f) {
      if (!Skip(&c, wire_type)) return Fault(shape, "truncated field " + std::to_string(number));
      continue;
    }
    if (wire_type != WantWireType(f->kind)) {
      return Fault(shape, "field " + std::to_string(number) + " has wire type " + std::to_string(wire_type) +
                             ", want " + std::to_string(WantWireType(f->kind)));
    }
    BASE_RETURN_IF_ERROR(CheckKnown(&c, *f, shape, depth));
  }
  return base::Ok();
}

}  // namespace

base::Status CheckWire(std::string_view bytes, const MessageShape& shape) { return Check(bytes, shape, 0); }

}  // namespace ttrpc

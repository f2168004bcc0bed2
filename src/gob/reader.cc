#include "gob/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

namespace hx::gob {
namespace {

// Predefined type ids.
constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6, kComplex = 7,
                  kInterface = 8;
// Ids of the stream's own types start here.
constexpr int64_t kFirstUserId = 65;
// A stream may define at most this many types.
constexpr size_t kMaxTypes = 1024;
// The source is read in pieces of this size.
constexpr size_t kReadSize = 64 * 1024;
// No sender frames a message this long (Go's encoder refuses to): such a
// length is corrupt, and reading past it would swallow the rest of the stream.
constexpr uint64_t kMaxFramed = uint64_t{1} << 33;
// The most bytes a type id takes.
constexpr size_t kMaxIdBytes = 9;

// What a wire field is read into.
enum Target : uint8_t {
  // Zero, so a fresh Plan::Op skips its field until PlanFor finds a local match.
  kSkip,
  // QuerySample
  kQuery, kDatabase, kUser, kOrigin, kApplicationName, kHost, kTs, kLatency, kText, kTruncated,
  // Adding a target takes more than a name here: it needs a row in a field table, a wire type in
  // ScalarWire or a shape check in PlanFor, and a case in the decode function of its record, or
  // its values are skipped.
  kSampleError, kSampleWarnings, kPlan, kFailedRules, kExplainError, kConnectionId, kInternal,
  kTextEmptyReason,
  // RuleResult
  kRuleId, kRuleMessage,
  // ExplainError
  kCode, kCodeStr, kMessage,
};

// The local records a wire record can be matched to.
enum Record : int { kSampleRecord = 0, kRuleRecord = 1, kExplainRecord = 2 };

// Links a field name, as the stream spells it, to the place its value goes. The comparison is
// exact, case included.
struct LocalField {
  std::string_view name;
  Target target;
};
// The order here is free, because wire fields are found by name and the stream's own field numbers
// index the plan instead.
constexpr LocalField kSampleFields[] = {
    {"Query", kQuery}, {"Database", kDatabase}, {"User", kUser}, {"Origin", kOrigin},
    {"ApplicationName", kApplicationName}, {"Host", kHost}, {"Ts", kTs}, {"Latency", kLatency},
    {"Text", kText}, {"Truncated", kTruncated}, {"SampleError", kSampleError},
    {"SampleWarnings", kSampleWarnings}, {"Plan", kPlan}, {"FailedRules", kFailedRules},
    {"ExplainError", kExplainError}, {"ConnectionId", kConnectionId}, {"Internal", kInternal},
    {"TextEmptyReason", kTextEmptyReason},
};
constexpr LocalField kRuleFields[] = {{"Id", kRuleId}, {"Message", kRuleMessage}};
constexpr LocalField kExplainFields[] = {{"Code", kCode}, {"CodeStr", kCodeStr}, {"Message", kMessage}};
// Indexed by Record, so the order must follow that enum. The names appear in error messages and
// are not compared with the stream's type names.
constexpr std::string_view kRecordNames[] = {"QuerySample", "RuleResult", "ExplainError"};

// The wire type a target takes, for the scalar ones.
int64_t ScalarWire(Target t) {
  switch (t) {
    // kTs and kSampleWarnings travel as full unsigned integers; DecodeSample checks that they fit
    // in 32 bits.
    case kQuery: case kHost: case kTs: case kSampleWarnings: return kUint;
    case kCode: return kInt;
    case kLatency: return kFloat;
    case kText: return kBytes;
    case kTruncated: return kBool;
    case kPlan: return kInterface;
    // These have no single predefined id. PlanFor checks the shape of the first three itself and
    // never looks up kSkip.
    case kFailedRules: case kExplainError: case kInternal: case kSkip: return 0;
    // The remaining targets are all text, so a new target that is not text needs its own case
    // above.
    default: return kString;
  }
}

// Gives a mismatch error a readable type when the id has no WireType behind it.
std::string_view PredefinedName(int64_t id) {
  switch (id) {
    case kBool: return "bool";
    case kInt: return "int";
    case kUint: return "uint";
    case kFloat: return "float";
    case kBytes: return "[]byte";
    case kString: return "string";
    case kComplex: return "complex";
    case kInterface: return "interface";
    default: return "";
  }
}

// The concrete types a dynamically typed value may name: Go's basic types
// and slices of them. `wire` is the predefined id of the value or of the
// slice's element; `bits` bounds integers.
struct Named {
  std::string_view name;
  int64_t wire;
  // True when the wire type is a slice the stream defined itself, whose element id must equal
  // `wire`.
  bool slice;
  int bits;
};
// []uint8 is not marked as a slice because a byte string has its own predefined id and is sent as
// one counted run of bytes. Names outside this table are refused when decoded, though Skip can
// still pass over such values.
constexpr Named kNamed[] = {
    {"bool", kBool, false, 0},       {"int", kInt, false, 64},        {"int8", kInt, false, 8},
    {"int16", kInt, false, 16},      {"int32", kInt, false, 32},      {"int64", kInt, false, 64},
    {"uint", kUint, false, 64},      {"uint8", kUint, false, 8},      {"uint16", kUint, false, 16},
    {"uint32", kUint, false, 32},    {"uint64", kUint, false, 64},    {"uintptr", kUint, false, 64},
    {"float32", kFloat, false, 0},   {"float64", kFloat, false, 0},   {"string", kString, false, 0},
    {"[]uint8", kBytes, false, 0},   {"[]bool", kBool, true, 0},      {"[]int", kInt, true, 64},
    {"[]int8", kInt, true, 8},       {"[]int16", kInt, true, 16},     {"[]int32", kInt, true, 32},
    {"[]int64", kInt, true, 64},     {"[]uint", kUint, true, 64},     {"[]uint16", kUint, true, 16},
    {"[]uint32", kUint, true, 32},   {"[]uint64", kUint, true, 64},   {"[]uintptr", kUint, true, 64},
    {"[]float32", kFloat, true, 0},  {"[]float64", kFloat, true, 0},  {"[]string", kString, true, 0},
};

// The result points into the static table, so it stays valid when the read buffer moves, unlike
// the name it was found by.
const Named* FindNamed(std::string_view name) {
  for (const Named& n : kNamed) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends padded base64 of the n bytes at p, without quotes. Each three bytes form a 24-bit number
// that is cut into four 6-bit indexes.
void AppendBase64(std::string& out, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. The two bytes 0x4D 0x61
  // give indexes 19, 22 and 4, so "TWE=", and 0x4D alone gives "TQ==".
  if (i < n) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// The ASCII bytes a JSON string escapes (as api::JsonString does).
constexpr std::array<bool, 128> kEscaped = [] {
  std::array<bool, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// `s` (ASCII only) as a JSON string, escaped as api::JsonString does.
void AppendAsciiJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

// A type the stream defined.
struct Decoder::WireType {
  // kCustom stands for the three definition forms whose values are opaque counted bytes, which can
  // be skipped but not looked into.
  enum Kind : uint8_t { kArray, kSlice, kStruct, kMap, kCustom } kind = kStruct;
  std::string name;
  // Left at 0 when the definition omits it. No type has id 0, so Resolve then refuses the type.
  int64_t elem = 0;  // array, slice, map
  int64_t key = 0;   // map
  int64_t len = 0;   // array
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  // The position is the field number, which is what the deltas in a value add up to.
  std::vector<Field> fields;  // struct, in field-number order
};

// How the fields of one wire record are read into one local record.
struct Decoder::Plan {
  struct Op {
    // Stays kSkip for a wire field with no local counterpart.
    Target target = kSkip;
    int64_t wire = 0;             // the field's wire type
    // Borrowed from plans_, which holds each plan through a pointer, so the address survives later
    // insertions.
    const Plan* nested = nullptr;  // the element or record plan
  };
  std::vector<Op> ops;  // by wire field number
};

// Hands out the data from the front, at most n bytes a call. Once all is consumed it returns 0,
// which Ensure takes as the end of the stream.
Result<size_t> MemorySource::Read(uint8_t* p, size_t n) {
  n = std::min(n, data_.size());
  std::memcpy(p, data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Decoder::Decoder(ByteSource& in) : in_(in) {}
// Defined here because WireType and Plan are complete only in this file, and destroying the
// pointers to them needs the full types.
Decoder::~Decoder() = default;

// Records an error unless one is already set, so the root cause is not hidden by its consequences.
// It returns false so that callers can write `return Failed(...)`.
bool Decoder::Failed(std::string message) {
  if (!err_) err_ = Error("gob: " + std::move(message));
  return false;
}

// The stream ended within a message: the connection's own error, as a
// reader of a fixed number of bytes gives it.
bool Decoder::ShortRead() {
  if (!err_) err_ = Error("unexpected EOF");
  return false;
}

// One-byte values (most of them) are read inline; the rest out of line.
inline bool Decoder::Uint(uint64_t& v) {
  // Both tests matter: the first keeps the read inside the current message, the second leaves the
  // multi-byte forms and the end-of-message error to UintSlow.
  if (pos_ < msg_end_ && buf_[pos_] < 0x80) [[likely]] {
    v = buf_[pos_++];
    return true;
  }
  return UintSlow(v);
}

// Null for an unknown id and for the predefined ids too, since types_ holds only what the stream
// defined.
const Decoder::WireType* Decoder::Type(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : it->second.get();
}

// Makes [pos_, pos_ + n) readable, reading from the source as needed; false
// (without an error) at the end of the stream.
bool Decoder::Ensure(size_t n) {
  if (end_ - pos_ >= n) return true;
  // Moves the unread bytes to the front to make room. Offsets are adjusted, but any pointer or
  // string_view into buf_ is stale afterwards.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    // msg_end_ can lie behind pos_ while ReadMessage is between a length and its body. It is then
    // clamped to 0 and set anew once the body is there.
    msg_end_ = msg_end_ > pos_ ? msg_end_ - pos_ : 0;
    pos_ = 0;
  }
  // The buffer grows to fit the largest request so far and does not shrink.
  if (buf_.size() < std::max(n, kReadSize)) buf_.resize(std::max(n, kReadSize));
  // A read may bring in more than n bytes. The surplus stays in the buffer for the next message.
  while (end_ < n && !eof_) {
    auto got = in_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got) {
      err_ = got.error();
      eof_ = true;
      return false;
    }
    // There is always room left to fill here, so a read of 0 bytes can only mean the end.
    if (*got == 0) eof_ = true;
    end_ += *got;
  }
  return end_ >= n;
}

bool Decoder::ReadMessage(bool clean_end, bool top_level) {
  pos_ = msg_end_;
  if (!Ensure(1)) {
    if (err_) return false;
    if (clean_end && end_ == pos_) {
      err_ = Error("EOF", kEndOfStreamKind);
      return false;
    }
    return ShortRead();
  }
  // The length, read outside any message.
  const uint8_t first = buf_[pos_];
  size_t width = 1;
  uint64_t length = first;
  if (first >= 0x80) {
    if (first < 0xF8) return Failed(fmt::format("invalid message length marker 0x{:02x}", first));
    const size_t n = 256 - first;
    if (!Ensure(1 + n)) return err_ ? false : ShortRead();
    length = 0;
    for (size_t i = 1; i <= n; ++i) length = (length << 8) | buf_[pos_ + i];
    width = 1 + n;
  }
  if (length == 0) return Failed("empty message");
  if (length >= kMaxFramed) return Failed(fmt::format("invalid message length {}", length));
  pos_ += width;
  if (length > kMaxMessage) [[unlikely]] {
    return PassOver(length, top_level);
  }
  if (!Ensure(length)) return err_ ? false : ShortRead();
  msg_end_ = pos_ + length;
  return true;
}

// A message over the limit, at pos_: its type id tells a definition, which
// ends the stream, from a value, which is read past. A value begins a record
// (`top_level`), whose type must then be one a record could be read as, or
// holds the rest of a record that an earlier message began. Either way the
// record is dropped: false with `skipping_` set and no error.
bool Decoder::PassOver(uint64_t length, bool top_level) {
  if (!Ensure(kMaxIdBytes)) return err_ ? false : ShortRead();
  const size_t start = pos_;
  msg_end_ = pos_ + kMaxIdBytes;
  int64_t id;
  if (!Int(id)) return false;
  if (id < 0) {
    return Failed(
        fmt::format("type definition of {} bytes is over the limit of {}", length, kMaxMessage));
  }
  if (top_level) {
    if (!Type(id)) return Failed(fmt::format("type id {} is not defined", id));
    if (!PlanFor(id, kSampleRecord)) return false;
  }
  if (!Discard(length - (pos_ - start))) return false;
  if (skipped_++ == 0) first_skipped_length_ = length;
  skipping_ = true;
  return false;
}

// Reads past `n` bytes at pos_ through the read-ahead buffer, holding none.
bool Decoder::Discard(uint64_t n) {
  for (;;) {
    const size_t have = end_ - pos_;
    if (n <= have) {
      pos_ += n;
      msg_end_ = pos_;
      return true;
    }
    n -= have;
    pos_ = msg_end_ = end_ = 0;
    if (eof_) return ShortRead();
    if (buf_.size() < kReadSize) buf_.resize(kReadSize);
    auto got = in_.Read(buf_.data(), buf_.size());
    if (!got) {
      err_ = got.error();
      eof_ = true;
      return false;
    }
    if (*got == 0) eof_ = true;
    end_ = *got;
  }
}

// Handles the multi-byte form, and the end of the message when Uint finds nothing to read. A
// marker b is followed by 256 - b bytes, high byte first: 0xFE 0x01 0x00 gives 256. Markers below
// 0xF8 would mean more than the eight bytes a uint64_t holds.
bool Decoder::UintSlow(uint64_t& v) {
  if (pos_ >= msg_end_) return Failed("unexpected end of message");
  const uint8_t b = buf_[pos_++];
  if (b < 0xF8) return Failed(fmt::format("invalid unsigned integer marker 0x{:02x}", b));
  const size_t n = 256 - b;
  if (msg_end_ - pos_ < n) return Failed("unexpected end of message");
  v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | buf_[pos_++];
  return true;
}

bool Decoder::Int(int64_t& v) {
  uint64_t u;
  if (!Uint(u)) return false;
  // The low bit tells the sign and the rest is the value, complemented when negative: 6 gives 3,
  // and 5 gives ~2 = -3. After the shift the value fits in 63 bits, so the cast cannot overflow.
  v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
  return true;
}

// An element count: every element takes at least `min_bytes_each` bytes of
// what is left of the message.
bool Decoder::Count(uint64_t& n, uint64_t min_bytes_each) {
  if (!Uint(n)) return false;
  const uint64_t left = msg_end_ - pos_;
  // Dividing what is left, rather than multiplying n, avoids overflow on a huge count. With 10
  // bytes left and 2 per element, 5 passes and 6 fails. Callers rely on this bound before they
  // resize or advance pos_ by n.
  if (n > (min_bytes_each == 1 ? left : left / min_bytes_each)) {
    return Failed(fmt::format("count {} is beyond the {} bytes left", n, msg_end_ - pos_));
  }
  return true;
}

bool Decoder::String(std::string& out) {
  uint64_t n;
  if (!Count(n, 1)) return false;
  out.assign(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  pos_ += n;
  return true;
}

bool Decoder::Bytes(std::vector<uint8_t>& out) {
  uint64_t n;
  if (!Count(n, 1)) return false;
  out.assign(buf_.data() + pos_, buf_.data() + pos_ + n);
  pos_ += n;
  return true;
}

// Reads type definitions until a value's type id; `in_interface`: inside a
// dynamically typed value, whose definitions may end the message (the value
// goes on in the next) or be followed by a byte count.
bool Decoder::TypeSequence(bool in_interface, int64_t& id) {
  bool first = true;
  for (;;) {
    if (pos_ == msg_end_ && !ReadMessage(first && !in_interface, !in_interface)) return false;
    if (!Int(id)) return false;
    if (id >= 0) return true;
    if (id == std::numeric_limits<int64_t>::min()) return Failed("invalid type id");
    if (!Define(-id)) return false;
    if (pos_ < msg_end_) {
      if (!in_interface) return Failed("extra data after a type definition");
      uint64_t count;
      if (!Uint(count)) return false;
    }
    first = false;
  }
}

// The common part of a definition: Name (0) and Id (1).
bool Decoder::ReadCommon(WireType& t, int depth) {
  if (depth > kMaxDepth) return Failed("type definition nested too deep");
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!Uint(delta)) return false;
    if (delta == 0) return true;
    // Fields are numbered by steps from -1, and a step of 0 ends the record. Testing delta first
    // keeps a huge value from reaching the cast.
    if (delta > 2 || field + static_cast<int64_t>(delta) > 1) return Failed("malformed type definition");
    field += static_cast<int64_t>(delta);
    if (field == 0) {
      if (!String(t.name)) return false;
    } else {
      int64_t ignored;
      // The id under which the type is stored is the one TypeSequence read in front of the
      // definition, so this copy is not used.
      if (!Int(ignored)) return false;
    }
  }
}

// A record type's field list: a list of {Name, Id}.
bool Decoder::ReadFieldList(WireType& t) {
  uint64_t n;
  // Each entry takes at least the zero byte that ends it, which bounds the resize below.
  if (!Count(n, 1)) return false;
  t.fields.resize(n);
  for (auto& f : t.fields) {
    int64_t field = -1;
    for (;;) {
      uint64_t delta;
      if (!Uint(delta)) return false;
      if (delta == 0) break;
      if (delta > 2 || field + static_cast<int64_t>(delta) > 1) return Failed("malformed field definition");
      field += static_cast<int64_t>(delta);
      // A field left out keeps its default. An Id that stays 0 makes Resolve fail when the type is
      // used.
      if (field == 0 ? !String(f.name) : !Int(f.id)) return false;
    }
  }
  return true;
}

// Parses one definition, a record in which exactly one of seven fields is set, the field number
// giving the kind. The type enters types_ only when fully read. The ids it refers to may still be
// undefined, because types can be mutually recursive and are checked later by Resolve. Refusing a
// second definition of an id keeps cached plans and WireType pointers valid.
bool Decoder::Define(int64_t id) {
  if (id < kFirstUserId || types_.count(id)) return Failed(fmt::format("duplicate type id {}", id));
  if (types_.size() >= kMaxTypes) return Failed(fmt::format("more than {} types defined", kMaxTypes));
  auto t = std::make_unique<WireType>();
  bool have = false;
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!Uint(delta)) return false;
    if (delta == 0) break;
    if (delta > 7 || field + static_cast<int64_t>(delta) > 6) return Failed("malformed type definition");
    // A first delta of 3 gives field 2, a struct.
    field += static_cast<int64_t>(delta);
    if (have) return Failed("type definition holds more than one type");
    have = true;
    static constexpr WireType::Kind kKinds[] = {WireType::kArray, WireType::kSlice, WireType::kStruct,
                                                 WireType::kMap, WireType::kCustom, WireType::kCustom,
                                                 WireType::kCustom};
    // How many fields each kind has after its common part.
    static constexpr int64_t kOwnFields[] = {2, 1, 1, 2, 0, 0, 0};
    t->kind = kKinds[field];
    // Each kind is a record: the common part (field 0), then its own fields.
    int64_t sub = -1;
    for (;;) {
      uint64_t d;
      if (!Uint(d)) return false;
      if (d == 0) break;
      // The highest field number equals kOwnFields, since the common part is number 0. For a map,
      // sub starts at -1 and the limit is 2, so the first step may be at most 3.
      if (d > static_cast<uint64_t>(kOwnFields[field] - sub)) return Failed("malformed type definition");
      sub += static_cast<int64_t>(d);
      bool ok;
      if (sub == 0) {
        ok = ReadCommon(*t, 1);
      } else if (t->kind == WireType::kStruct) {
        ok = ReadFieldList(*t);
      } else if (t->kind == WireType::kMap) {
        // For a map the key comes first and the element second; an array or slice starts with the
        // element.
        ok = Int(sub == 1 ? t->key : t->elem);
      } else {  // array (Elem, Len) or slice (Elem)
        ok = Int(sub == 1 ? t->elem : t->len);
      }
      if (!ok) return false;
    }
  }
  if (!have) return Failed("type definition holds no type");
  if (t->kind == WireType::kArray && t->len < 0) return Failed("negative array length");
  types_.emplace(id, std::move(t));
  return true;
}

// Every type id reachable from `id` is defined.
bool Decoder::Resolve(int64_t id) {
  std::vector<int64_t> todo = {id};
  std::vector<int64_t> seen;
  while (!todo.empty()) {
    const int64_t at = todo.back();
    todo.pop_back();
    if (at >= 1 && at <= kInterface) continue;
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    const WireType* t = Type(at);
    if (!t) return Failed(fmt::format("type id {} is not defined", at));
    switch (t->kind) {
      case WireType::kArray:
      case WireType::kSlice:
        todo.push_back(t->elem);
        break;
      case WireType::kMap:
        todo.push_back(t->key);
        todo.push_back(t->elem);
        break;
      case WireType::kStruct:
        for (const auto& f : t->fields) todo.push_back(f.id);
        break;
      case WireType::kCustom:
        // Opaque bytes refer to no other type.
        break;
    }
  }
  return true;
}

// The plan that reads wire record `id` into local record `record`; built
// (and checked) on first use.
const Decoder::Plan* Decoder::PlanFor(int64_t id, int record) {
  const std::pair<int64_t, int> key(id, record);
  if (auto it = plans_.find(key); it != plans_.end()) return it->second.get();
  if (!Resolve(id)) return nullptr;
  const WireType* t = Type(id);
  const std::string_view local = kRecordNames[record];
  if (t->kind != WireType::kStruct) {
    Failed(fmt::format("type mismatch: {} received as {}", local, t->name));
    return nullptr;
  }
  std::span<const LocalField> fields = record == kSampleRecord ? std::span<const LocalField>(kSampleFields)
                                       : record == kRuleRecord ? std::span<const LocalField>(kRuleFields)
                                                               : std::span<const LocalField>(kExplainFields);
  auto plan = std::make_unique<Plan>();
  plan->ops.resize(t->fields.size());
  bool matched = false;
  for (size_t i = 0; i < t->fields.size(); ++i) {
    const auto& wf = t->fields[i];
    Plan::Op& op = plan->ops[i];
    op.wire = wf.id;
    auto lf = std::find_if(fields.begin(), fields.end(), [&](const LocalField& f) { return f.name == wf.name; });
    // Not an error: a sender may have fields this side does not know. The op keeps its wire type
    // so that Skip can step over the value.
    if (lf == fields.end()) continue;
    matched = true;
    op.target = lf->target;
    const WireType* w = Type(wf.id);
    bool ok;
    switch (lf->target) {
      case kFailedRules:
        // Type is null for a slice of a predefined type, such as strings, so that ends in the
        // mismatch error below.
        ok = w && w->kind == WireType::kSlice && Type(w->elem) && Type(w->elem)->kind == WireType::kStruct;
        // Built before this plan is stored. The recursion ends here, because rule and explain
        // records have no nested records of their own.
        if (ok && !(op.nested = PlanFor(w->elem, kRuleRecord))) return nullptr;
        break;
      case kExplainError:
        ok = w && w->kind == WireType::kStruct;
        if (ok && !(op.nested = PlanFor(wf.id, kExplainRecord))) return nullptr;
        break;
      case kInternal:
        ok = w && w->kind == WireType::kMap && w->key == kString && w->elem == kBytes;
        break;
      default:
        ok = wf.id == ScalarWire(lf->target);
    }
    // A wrong type fails when the plan is built, even if no value ever sets the field.
    if (!ok) {
      const std::string_view wire_name = w ? std::string_view(w->name) : PredefinedName(wf.id);
      Failed(fmt::format("wrong type ({}) for received field {}.{}", wire_name, local, wf.name));
      return nullptr;
    }
  }
  // A record that shares no field name is taken for the wrong type rather than read as an empty
  // sample. A wire record without fields is accepted and leaves the defaults.
  if (!matched && !t->fields.empty()) {
    Failed(fmt::format("type mismatch: no fields matched compiling decoder for {}", local));
    return nullptr;
  }
  return plans_.emplace(key, std::move(plan)).first->second.get();
}

Result<> Decoder::Decode(api::QuerySample& out) {
  for (;;) {
    if (err_) return Fail(*err_);
    out = api::QuerySample{};
    pos_ = msg_end_;  // what is left of a message is dropped
    if (DecodeRecord(out)) return {};
    if (!skipping_) return Fail(*err_);
    skipping_ = false;  // a record too long to keep was read past
  }
}

bool Decoder::DecodeRecord(api::QuerySample& out) {
  int64_t id;
  if (!TypeSequence(false, id)) return false;
  if (!Type(id)) return Failed(fmt::format("type id {} is not defined", id));
  const Plan* plan = PlanFor(id, kSampleRecord);
  return plan && DecodeSample(*plan, out, 1);
}

template <class F>
bool Decoder::Fields(const Plan& plan, F&& field) {
  const int64_t last = static_cast<int64_t>(plan.ops.size()) - 1;
  int64_t at = -1;
  for (;;) {
    uint64_t delta;
    if (!Uint(delta)) return false;
    if (delta == 0) return true;
    // Compared with what remains, so the sum cannot overflow or pass the last op. A record without
    // fields has last = -1 and takes only the closing zero.
    if (delta > static_cast<uint64_t>(last - at)) return Failed("field number out of range");
    at += static_cast<int64_t>(delta);
    if (!field(plan.ops[at])) return false;
  }
}

bool Decoder::DecodeSample(const Plan& plan, api::QuerySample& out, int depth) {
  return Fields(plan, [&](const Plan::Op& op) {
    uint64_t u;
    bool ok = true;
    switch (op.target) {
      case kQuery: ok = Uint(out.Query); break;
      case kHost: ok = Uint(out.Host); break;
      case kTs:
      case kSampleWarnings:
        if (!Uint(u)) return false;
        if (u > std::numeric_limits<uint32_t>::max()) {
          return Failed(fmt::format("value {} out of range for QuerySample.{}", u,
                                    op.target == kTs ? "Ts" : "SampleWarnings"));
        }
        (op.target == kTs ? out.Ts : out.SampleWarnings) = static_cast<uint32_t>(u);
        break;
      case kLatency:
        if (!Uint(u)) return false;
        // A float is sent as its bits in reverse byte order, which makes round numbers short. The
        // bytes FE F0 3F give 0xF03F, which swaps to 0x3FF0000000000000, that is 1.0.
        out.Latency = std::bit_cast<double>(__builtin_bswap64(u));
        break;
      case kText: ok = Bytes(out.Text); break;
      case kTruncated:
        if (!Uint(u)) return false;
        out.Truncated = u != 0;
        break;
      case kDatabase: ok = String(out.Database); break;
      case kUser: ok = String(out.User); break;
      case kOrigin: ok = String(out.Origin); break;
      case kApplicationName: ok = String(out.ApplicationName); break;
      case kSampleError: ok = String(out.SampleError); break;
      case kConnectionId: ok = String(out.ConnectionId); break;
      case kTextEmptyReason: ok = String(out.TextEmptyReason); break;
      case kPlan: ok = DecodeInterface(out.Plan, depth + 1); break;
      case kFailedRules: {
        if (depth + 1 > kMaxDepth) return Failed("value nested too deep");
        uint64_t n;
        if (!Count(n, 1)) return false;
        // Makes the list present even when the count is 0, so an empty list differs from one that
        // was not sent.
        auto& rules = out.FailedRules.emplace();
        rules.resize(n);
        for (auto& r : rules) {
          // Two levels deeper: one for the list and one for the record in it.
          if (!DecodeRule(*op.nested, r, depth + 2)) return false;
        }
        break;
      }
      case kExplainError:
        ok = DecodeExplain(*op.nested, out.ExplainError.emplace(), depth + 1);
        break;
      case kInternal: {
        if (depth + 1 > kMaxDepth) return Failed("value nested too deep");
        uint64_t n;
        // Each entry needs at least a length byte for its key and one for its value.
        if (!Count(n, 2)) return false;
        std::string key;
        for (uint64_t i = 0; i < n; ++i) {
          // A repeated key overwrites the earlier value, so the last one wins.
          if (!String(key) || !Bytes(out.Internal[key])) return false;
        }
        break;
      }
      default: ok = Skip(op.wire, depth + 1);
    }
    return ok;
  });
}

bool Decoder::DecodeRule(const Plan& plan, api::RuleResult& out, int depth) {
  if (depth > kMaxDepth) return Failed("value nested too deep");
  // Rule records come fresh from the resize in DecodeSample, so fields not sent keep their
  // defaults.
  return Fields(plan, [&](const Plan::Op& op) {
    return op.target == kRuleId        ? String(out.Id)
           : op.target == kRuleMessage ? String(out.Message)
                                       : Skip(op.wire, depth + 1);
  });
}

bool Decoder::DecodeExplain(const Plan& plan, api::ExplainError& out, int depth) {
  if (depth > kMaxDepth) return Failed("value nested too deep");
  return Fields(plan, [&](const Plan::Op& op) {
    return op.target == kCode      ? Int(out.Code)
           : op.target == kCodeStr ? String(out.CodeStr)
           : op.target == kMessage ? String(out.Message)
                                   : Skip(op.wire, depth + 1);
  });
}

// A dynamically typed value, kept as JSON text: a text as a JSON string,
// numbers and booleans as JSON literals, byte strings as base64 strings,
// slices as arrays; null (left empty) when the value names no type.
bool Decoder::DecodeInterface(std::string& out, int depth) {
  if (depth > kMaxDepth) return Failed("value nested too deep");
  uint64_t n;
  if (!Count(n, 1)) return false;
  if (n == 0) {
    out.clear();
    return true;
  }
  const std::string_view name(reinterpret_cast<const char*>(buf_.data() + pos_), n);
  const Named* named = FindNamed(name);
  if (!named) return Failed(fmt::format("name not registered for interface: \"{}\"", name));
  pos_ += n;
  int64_t id;
  // This may load another message and move the buffer, so `name` must not be used from here on;
  // `named` still can be.
  if (!TypeSequence(true, id)) return false;
  uint64_t count;
  if (!Count(count, 1)) return false;
  // The value is a top-level one: not a record, so after a zero delta.
  uint64_t zero;
  if (!Uint(zero)) return false;
  if (zero != 0) return Failed("corrupted data: non-zero delta for singleton");
  const WireType* t = Type(id);
  // A slice has an id chosen by the stream, so it is checked by shape, while other values must
  // carry the exact predefined id. This also means ToJson meets at most one level of slice from
  // here.
  const bool fits = named->slice ? (t && t->kind == WireType::kSlice && t->elem == named->wire) : id == named->wire;
  if (!fits) {
    return Failed(fmt::format("type mismatch: interface value {} received as type id {}", named->name, id));
  }
  out.clear();
  // `out` was just cleared and so holds this value alone, which the range check below needs to
  // parse it back.
  if (!ToJson(id, out, depth + 1)) return false;
  if (named->bits > 0 && named->bits < 64) {
    // Narrow integers must fit their type, as a decoder of that type checks.
    // Only the scalar forms are checked here; slices keep their values.
    if (!named->slice) {
      const bool neg = !out.empty() && out[0] == '-';
      const unsigned long long mag = std::stoull(neg ? out.substr(1) : out);
      // The negative range reaches one further: for int8 the limit is 127, or 128 after a minus
      // sign, and for uint8 it is 255. The magnitude of any int64_t fits in unsigned long long.
      const unsigned long long limit = named->wire == kUint ? (1ull << named->bits) - 1
                                       : neg               ? (1ull << (named->bits - 1))
                                                           : (1ull << (named->bits - 1)) - 1;
      if (mag > limit) return Failed(fmt::format("value {} out of range for {}", out, named->name));
    }
  }
  return true;
}

// One value of a predefined type or a slice of them, appended as JSON.
bool Decoder::ToJson(int64_t id, std::string& out, int depth) {
  uint64_t u;
  switch (id) {
    case kBool:
      if (!Uint(u)) return false;
      out += u ? "true" : "false";
      return true;
    case kInt: {
      int64_t v;
      if (!Int(v)) return false;
      fmt::format_to(std::back_inserter(out), "{}", v);
      return true;
    }
    case kUint:
      if (!Uint(u)) return false;
      fmt::format_to(std::back_inserter(out), "{}", u);
      return true;
    case kFloat: {
      if (!Uint(u)) return false;
      const double d = std::bit_cast<double>(__builtin_bswap64(u));
      // JSON has no literal for NaN or the infinities, so they are written as strings.
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      return true;
    }
    case kString: {
      uint64_t n;
      if (!Count(n, 1)) return false;
      // The view points into buf_ and is good until the next read from the source; nothing in this
      // case reads on.
      const std::string_view text(reinterpret_cast<const char*>(buf_.data() + pos_), n);
      pos_ += n;
      // ASCII text (most plans) is escaped here as the service's encoder
      // does; anything else goes through the full writer.
      if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        AppendAsciiJsonString(out, text);
      } else {
        out += api::JsonString(text);
      }
      return true;
    }
    case kBytes: {
      uint64_t n;
      if (!Count(n, 1)) return false;
      out += '"';
      AppendBase64(out, buf_.data() + pos_, n);
      out += '"';
      pos_ += n;
      return true;
    }
    default:
      break;
  }
  const WireType* t = Type(id);
  if (!t || t->kind != WireType::kSlice) return Failed(fmt::format("unsupported interface value type id {}", id));
  if (depth > kMaxDepth) return Failed("value nested too deep");
  uint64_t n;
  if (!Count(n, 1)) return false;
  out += '[';
  // The elements go through the same function, separated by commas, so a slice of the integers 1
  // and 2 gives [1,2].
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    if (!ToJson(t->elem, out, depth + 1)) return false;
  }
  out += ']';
  return true;
}

// Reads past one value of wire type `id`.
bool Decoder::Skip(int64_t id, int depth) {
  if (depth > kMaxDepth) return Failed("value nested too deep");
  uint64_t u;
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      return Uint(u);
    case kComplex:
      // A complex number is sent as two floats, the real and the imaginary part.
      return Uint(u) && Uint(u);
    case kBytes:
    case kString:
      if (!Count(u, 1)) return false;
      pos_ += u;
      return true;
    case kInterface: {
      if (!Count(u, 1)) return false;
      if (u == 0) return true;
      pos_ += u;
      int64_t concrete;
      // Definitions inside a skipped value still have to be stored, because later values may use
      // their ids. This can also move on to the next message, so the byte count is read and
      // checked only afterwards.
      if (!TypeSequence(true, concrete)) return false;
      if (!Count(u, 1)) return false;
      pos_ += u;
      return true;
    }
    default:
      break;
  }
  const WireType* t = Type(id);
  if (!t) return Failed(fmt::format("type id {} is not defined", id));
  switch (t->kind) {
    case WireType::kCustom:
      if (!Count(u, 1)) return false;
      pos_ += u;
      return true;
    case WireType::kArray:
    case WireType::kSlice: {
      if (!Count(u, 1)) return false;
      // The length is part of an array's type, yet the value repeats it, so the two must agree.
      if (t->kind == WireType::kArray && u != static_cast<uint64_t>(t->len)) return Failed("array length mismatch");
      for (uint64_t i = 0; i < u; ++i) {
        if (!Skip(t->elem, depth + 1)) return false;
      }
      return true;
    }
    case WireType::kMap: {
      // A key and an element take at least one byte each.
      if (!Count(u, 2)) return false;
      for (uint64_t i = 0; i < u; ++i) {
        if (!Skip(t->key, depth + 1) || !Skip(t->elem, depth + 1)) return false;
      }
      return true;
    }
    case WireType::kStruct: {
      // Same delta scheme as Fields, but driven by the wire type, because a skipped record has no
      // plan.
      const int64_t last = static_cast<int64_t>(t->fields.size()) - 1;
      int64_t field = -1;
      for (;;) {
        uint64_t delta;
        if (!Uint(delta)) return false;
        if (delta == 0) return true;
        if (delta > static_cast<uint64_t>(last - field)) return Failed("field number out of range");
        field += static_cast<int64_t>(delta);
        if (!Skip(t->fields[field].id, depth + 1)) return false;
      }
    }
  }
  return true;
}

}  // namespace hx::gob

// Reader of the typed record stream the sniffer writes on its connection:
// Go's gob encoding as Go's own encoder writes it, decoded into QuerySample.
//
// A stream defines its types (by field names and wire types) before the
// values that use them; a record is matched to QuerySample field by field,
// by name, when the first value of its wire type arrives. Everything read is
// bounded before anything is allocated for it, so a corrupt or hostile stream
// ends with an error and never with a crash or an unbounded allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "core/error.h"

namespace hx::gob {

// The longest message kept. A value message over it is read past without
// being held and its record dropped; a type definition over it ends the
// stream, since later records may need the type.
inline constexpr size_t kMaxMessage = size_t{1} << 20;
// Values nested deeper than this end the stream.
inline constexpr int kMaxDepth = 64;

// Kind of the error at a clean end of the stream (no byte of a new message).
inline constexpr char kEndOfStreamKind[] = "*errors.errorString:EOF";
inline bool IsEndOfStream(const Error& e) { return e.kind() == kEndOfStreamKind; }

// Where the stream's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `p`; 0 at the end of the stream.
  virtual Result<size_t> Read(uint8_t* p, size_t n) = 0;
};

// A stream held in memory (tests, benchmarks, fuzzing).
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  std::string_view data_;
};

// One connection's reader: keeps the types the stream defined and the
// matching plans built from them for every later record. Not thread-safe.
class Decoder {
 public:
  explicit Decoder(ByteSource& in);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads messages until one carries a record and fills `out` (reset first)
  // from it; records too long to keep are read past on the way. At a clean
  // end of the stream the error IsEndOfStream ("EOF"); an end within a
  // message gives "unexpected EOF", and the source's own errors come as they
  // are. Any error (those, malformed input, a type that does not match)
  // leaves the stream unusable.
  Result<> Decode(api::QuerySample& out);

  // Records dropped so far because a message of theirs was over
  // kMaxMessage, and the length of the first such message.
  uint64_t skipped() const { return skipped_; }
  uint64_t first_skipped_length() const { return first_skipped_length_; }

  struct WireType;
  struct Plan;

 private:
  // Every step below returns false once it has set `err_`.
  // A record being read past (see PassOver) returns false without an error,
  // with `skipping_` set.
  bool Failed(std::string message);
  bool ShortRead();
  bool Ensure(size_t n);
  bool ReadMessage(bool clean_end, bool top_level);
  bool PassOver(uint64_t length, bool top_level);
  bool Discard(uint64_t n);
  bool DecodeRecord(api::QuerySample& out);
  bool Uint(uint64_t& v);
  bool UintSlow(uint64_t& v);
  bool Int(int64_t& v);
  bool Count(uint64_t& n, uint64_t min_bytes_each);
  bool TypeSequence(bool in_interface, int64_t& id);
  bool Define(int64_t id);
  bool ReadCommon(WireType& t, int depth);
  bool ReadFieldList(WireType& t);
  bool Resolve(int64_t id);
  const WireType* Type(int64_t id) const;
  const Plan* PlanFor(int64_t id, int target);

  // Reads a record's field deltas up to its end, giving `field` the plan's
  // op of each field that is present; false on the first failure.
  template <class F>
  bool Fields(const Plan& plan, F&& field);
  bool DecodeSample(const Plan& plan, api::QuerySample& out, int depth);
  bool DecodeRule(const Plan& plan, api::RuleResult& out, int depth);
  bool DecodeExplain(const Plan& plan, api::ExplainError& out, int depth);
  bool DecodeInterface(std::string& out, int depth);
  bool ToJson(int64_t id, std::string& out, int depth);
  bool Skip(int64_t id, int depth);
  bool String(std::string& out);
  bool Bytes(std::vector<uint8_t>& out);

  ByteSource& in_;
  // Input bytes: the current message is [pos_, msg_end_); what follows it
  // up to end_ was read ahead.
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t msg_end_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
  bool skipping_ = false;
  uint64_t skipped_ = 0;
  uint64_t first_skipped_length_ = 0;

  std::unordered_map<int64_t, std::unique_ptr<WireType>> types_;
  // Matching plans per wire type and local record.
  std::map<std::pair<int64_t, int>, std::unique_ptr<Plan>> plans_;
};

}  // namespace hx::gob

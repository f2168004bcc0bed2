// A compact streaming JSON writer for the API records: it places the commas
// and colons, and nothing else. Keys passed to Key are plain ASCII names
// written as they are; texts go through the service's escaping (JsonString);
// a raw value is appended unchanged (the caller has checked it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hx::api {

// Appends `s` as a JSON string escaped as the service's encoder does (see
// JsonString in records.h).
void AppendServiceJsonString(std::string& out, std::string_view s);

class JsonWriter {
 public:
  void StartObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void StartArray() { Open('['); }
  void EndArray() { Close(']'); }

  void Key(std::string_view name) {
    Separate();
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
  }
  // A key that is data (a map key): escaped like any text.
  void MapKey(std::string_view name) {
    Separate();
    AppendServiceJsonString(out_, name);
    out_ += ':';
    after_key_ = true;
  }

  void String(std::string_view s) {
    Separate();
    AppendServiceJsonString(out_, s);
    Done();
  }
  void Null() { Raw("null"); }
  void Bool(bool b) { Raw(b ? "true" : "false"); }
  void Int64(int64_t v) { Raw(std::to_string(v)); }
  void Uint64(uint64_t v) { Raw(std::to_string(v)); }
  // One value written as it stands: a number's text or checked raw JSON.
  void Raw(std::string_view value) {
    Separate();
    out_ += value;
    Done();
  }

  const std::string& Text() const { return out_; }

 private:
  // A comma before every value or key but the first of its container; none
  // after a key.
  void Separate() {
    if (need_comma_ && !after_key_) out_ += ',';
  }
  void Done() {
    need_comma_ = true;
    after_key_ = false;
  }
  void Open(char c) {
    Separate();
    out_ += c;
    need_comma_ = false;
    after_key_ = false;
  }
  void Close(char c) {
    out_ += c;
    Done();
  }

  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
};

}  // namespace hx::api

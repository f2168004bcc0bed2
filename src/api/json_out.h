// What the JSON writers write into: a growing std::string with the interface
// of rapidjson's string buffer (whose empty state does arithmetic on a null
// pointer, which the undefined-behaviour checker rightly reports).
#pragma once

#include <cstddef>
#include <string>

namespace hx::api {

struct JsonOut {
  using Ch = char;
  std::string s;
  void Put(char c) { s.push_back(c); }
  void Flush() {}
  void Clear() { s.clear(); }
  const char* GetString() const { return s.c_str(); }
  size_t GetSize() const { return s.size(); }
};

}  // namespace hx::api

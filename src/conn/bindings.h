// The agent's binding list ("binding" option) in canonical form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::conn {

// Entries are "1.2.3.4:9200" or "[::1]:9200"; `ns` is the namespace of a
// list written "ns@(entries)", empty otherwise.
struct Bindings {
  std::vector<std::string> bind;
  std::string ns;

  // The entries joined with ",".
  std::string GetBinds() const;
  // "ns@(entries)" with a namespace, else GetBinds().
  std::string String() const;
};

// Parses "entry,entry,..." or "ns@(entry,...)". Without `resolve` every entry
// must be a literal address and port (the address "0" stands for "::"); with
// it a host name gives one entry per address it resolves to, and the entries
// come out sorted. None when any entry gives nothing, or for a malformed
// namespace wrapping.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

}  // namespace hx::conn

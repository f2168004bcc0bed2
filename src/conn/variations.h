// Variations of a set of credentials to try when connecting to the monitored
// database: other spellings of the host, the ports of the agent's bindings,
// a few default users and passwords, ranked best first; and the pruning of
// variations that an earlier failure showed to be hopeless.
//
// All functions are pure (PruneEndpoints logs at debug level) and
// thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace hx::conn {

// Credentials: "host", "port", "user", "pass", "db", "source", ... A missing
// key reads as the empty text.
using Creds = std::map<std::string, std::string>;

// The value of `key` in `c`, or "" when absent.
const std::string& Get(const Creds& c, const std::string& key);

// "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0".
bool IsAnyLocalHost(std::string_view host);
// "localhost", "127.0.0.1", "::1".
bool IsLoopbackHost(std::string_view host);
// The local names, in the order in which they are tried.
inline constexpr std::array<std::string_view, 3> kLocalNames = {"127.0.0.1", "::1", "localhost"};

// The other spellings of `host` worth trying, itself first when it is one of
// them: none for "", the host alone outside the any-local set, a loopback
// host then the other local names, any other any-local host the local names.
std::vector<std::string> hostVariations(std::string_view host);

// A host and port taken from one binding entry.
struct hostport {
  std::string host;
  std::string port;
  friend bool operator==(const hostport&, const hostport&) = default;
};

// The entries of a binding list (split at ",") that read as "host:port": the
// first match of "(.*):(\d+)" in each. Other entries are left out.
std::vector<hostport> bindingPairs(std::string_view bindings);

// A copy of `base` with `overrides` put over it.
Creds Variation(const Creds& base, const Creds& overrides);

// The endpoint variations of `c` for the binding list `bindings`, in the
// order in which they are generated (`c` itself first when it has both host
// and port).
std::vector<Creds> EndpointVariations(const Creds& c, std::string_view bindings);

// Every combination of `e`'s user (if it has a user or a password) and the
// extra users with `e`'s password (likewise) and the extra passwords; users
// in the outer loop.
std::vector<Creds> credentialVariations(const Creds& e, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);

// How close candidate `v` is to the given credentials `c`: the same host,
// port, user and password weigh most.
uint32_t apiScore(const Creds& v, const Creds& c);

struct BindingMatch {
  bool host = false;  // some entry's address is the candidate's host
  bool port = false;  // some entry's port is the candidate's (a valid port)
  bool both = false;  // one entry has both (and the port is valid)
  friend bool operator==(const BindingMatch&, const BindingMatch&) = default;
};
// Matches a candidate host and port against a binding list; loopback and
// any-local spellings compare as "127.0.0.1".
BindingMatch hostPortMatchesBinding(std::string_view host, std::string_view port,
                                    std::string_view bindings);
// How well candidate `v` fits the binding list (0 to 49).
uint32_t bindingScore(const Creds& v, std::string_view bindings);

// A candidate and its score; endpoints sort by score, highest first.
struct endpoint {
  Creds creds;
  uint32_t score = 0;
};
using endpoints = std::vector<endpoint>;

// The variations of `c` to try, best first. Credentials from a file are only
// varied by endpoint (the extras are dropped); credentials from the
// environment are ranked by how well they fit the bindings first.
std::vector<Creds> PrioritizedEndpointVariations(const Creds& c, std::string_view bindings,
                                                 const std::vector<std::string>& extra_users,
                                                 const std::vector<std::string>& extra_passwords);

// After the attempt with list[index] failed with `err`, empties the later
// entries that must fail the same way: all of that host when its name did not
// resolve, all of that host and port when the connection was refused. Other
// errors change nothing. Callers skip empty entries.
void PruneEndpoints(std::vector<Creds>& list, size_t index, const Error& err);

}  // namespace hx::conn

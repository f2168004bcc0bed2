// The built-in bundle of trusted root certificates: the TLS layer trusts it
// instead of the operating system's store when the agent is told to.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace hx::net {

// The PEM text of the built-in bundle: certificate blocks one after another,
// nothing else. Embedded at build time; valid for the life of the process.
std::string_view BuiltinCaBundlePem();

// The number of certificates that can be read from `pem`. Text outside PEM
// blocks, blocks of other kinds and blocks that do not decode are skipped.
// Fails with "invalid PEM" when not one certificate can be read.
Result<int> CountCertificates(std::string_view pem);

// A bundle that is checked once, on first use, and then kept as the text to
// hand to the TLS layer. Safe for concurrent use: concurrent first callers
// wait for the one load.
class CaRootCerts {
 public:
  // `source` gives the bundle's PEM text; it is called on the first Load
  // (again only if that load failed).
  explicit CaRootCerts(std::function<std::string_view()> source);

  CaRootCerts(const CaRootCerts&) = delete;
  CaRootCerts& operator=(const CaRootCerts&) = delete;

  // The bundle's PEM text; the same object on every call. A bundle without a
  // readable certificate is a programming error: throws Panic("invalid PEM").
  const std::string& Load() EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::function<std::string_view()> source_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  // Written once under mu_ before loaded_ is set, never changed after.
  std::string pem_;
};

// The built-in bundle, loaded at most once per process; the HTTP layer gives
// the text to the TLS library as its only trusted roots.
const std::string& LoadCaRootCerts();

}  // namespace hx::net

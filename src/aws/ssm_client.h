// The parameter-store client: GetParametersByPath over the store's JSON
// protocol, every request signed with Signature Version 4.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/discovery.h"
#include "aws/environment.h"
#include "aws/parameter_store.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "net/http.h"

namespace hx::aws {

// Safe to use from several threads; requests run one after the other.
//
// A read holds bounded memory whatever the store sends: each answer at most
// kMaxAnswerBytes, at most kMaxPages pages, at most kMaxHeldBytes of names,
// values and page tokens kept across the pages.
class SsmClient final : public ParameterStore {
 public:
  // A real page has at most 10 parameters of at most 8 KiB each, under
  // 100 KiB with their metadata: the bounds leave ample room.
  static constexpr size_t kMaxAnswerBytes = size_t{4} << 20;  // 4 MiB
  static constexpr int kMaxPages = 1000;
  static constexpr size_t kMaxHeldBytes = size_t{16} << 20;  // 16 MiB

  // `clock` dates the signatures, tells when credentials expire and times the
  // requests; it must outlive the client.
  explicit SsmClient(Settings settings, Clock& clock = RealClock());

  // Fails with the store's own error when it refuses a request: the error's
  // kind is the store's error type (such as "AccessDeniedException"), its
  // code the HTTP status, and its message carries both and the store's
  // message, with any secret of ours taken out. Failing to reach the store is
  // an error of the transport's kind ("*url.Error"). A store that pages past
  // the bounds above, or hands back a page token it gave before, fails the
  // read.
  Result<std::vector<Parameter>> GetParametersByPath(const std::string& path) override;

 private:
  // Posts one request of the store's `operation` and gives the answer's body.
  Result<std::string> Call(const std::string& operation, const std::string& body) REQUIRES(mu_);
  Result<void> FreshCredentials() REQUIRES(mu_);
  // `text` with every secret it might echo replaced.
  std::string Redact(std::string text, const std::string& signature) const REQUIRES(mu_);
  // The same for an error and every error beneath it.
  Error Redact(const Error& error, const std::string& signature) const REQUIRES(mu_);

  Clock& clock_;
  // The client's own: it is used while the options that set up the process
  // transport are still being read. Proxies come from the environment.
  net::Transport transport_;
  Mutex mu_;
  Settings settings_ GUARDED_BY(mu_);
};

// Finds the region, credentials and endpoint in `env` (see discovery.h) and
// makes a client. Fails when no region or no credentials are found.
Result<std::unique_ptr<ParameterStore>> NewParameterStore(const Environment& env,
                                                          Clock& clock = RealClock());

// The same from this process's environment.
Result<std::unique_ptr<ParameterStore>> NewParameterStore();

}  // namespace hx::aws

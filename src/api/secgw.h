// The security gateway's client: a twin of the API client with one call.
// It keeps no traffic counters, ignores the agent's dry run, and reports an
// error status without the byte count.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/secgw_records.h"

namespace hx::secgw {

inline constexpr char kApiVersion[] = "v1";
inline constexpr char kUserAgent[] = "halvex-es-sg-client/v0.1";

void SetBaseURI(std::string uri);
std::string BaseURI();

class Client final : public api::Client {
 public:
  explicit Client(std::string token);
  // Dry run never applies to the gateway.
  void SetReadOnly(bool) = delete;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  // Stores the samples' texts and plans; the answer holds one reference per sample.
  std::pair<SaveSamplesResponse, api::Reply> SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client& c_;
};

}  // namespace hx::secgw

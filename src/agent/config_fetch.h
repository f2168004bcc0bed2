// The start-up's fetch of the agent's configuration from the service API,
// retried while the service cannot answer.
//
// A whole fleet of agents fails this fetch together when the service has an
// outage. Ending at once and leaving the retry to the supervisor's fixed
// restart delay would have the fleet retry in lockstep for the length of the
// outage and start together the moment the service is back. So a failure a
// retry can mend is retried here, each wait drawn at random up to a ceiling
// that doubles per attempt (base 5 s, at most 5 minutes), for up to 15
// minutes; only then does the fetch fail.
#pragma once

#include <functional>
#include <utility>

#include "api/client.h"
#include "api/services.h"
#include "core/backoff.h"
#include "core/clock.h"
#include "core/one_shot.h"

namespace hx::agent {

// True when a failed fetch may go well if tried again: no answer for a
// reason of the network (connection refused, reset or cut, a time-out, a
// name lookup the resolver says to try again), or
// an answer saying the service fails or is overloaded (5xx, 429). Any other
// answer (401, 403, 404, another 4xx, a redirect, a body that is not a
// configuration) stays what it is: false.
bool Mendable(const api::Reply& reply);

struct FetchPolicy {
  Duration base = std::chrono::seconds(5);
  Duration cap = std::chrono::minutes(5);
  // No attempt starts later than this after the first.
  Duration limit = std::chrono::minutes(15);
};

// One attempt: the configuration and the reply.
using ConfigFetch = std::function<std::pair<api::StringMap, api::Reply>()>;

struct FetchResult {
  enum class Outcome { kFetched, kFailed, kStopped };
  Outcome outcome = Outcome::kFailed;
  api::StringMap values;  // when fetched
  api::Reply reply;       // the last attempt's
  int attempts = 0;
};

// Attempts the fetch until it succeeds, fails for a reason a retry cannot
// mend, or the next attempt would come after the policy's limit (kFailed
// with the last reply). Each failure to be retried is logged once (WARN)
// with the time of the next attempt. `stop` raised ends the waits and gives
// up the attempt under way: kStopped.
FetchResult FetchConfig(const ConfigFetch& fetch, Clock& clock, backoff::Random& random, OneShot& stop,
                        const FetchPolicy& policy = {});

}  // namespace hx::agent

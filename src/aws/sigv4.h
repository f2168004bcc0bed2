// Signature Version 4: how requests to the cloud services prove who sends
// them. Only header signing (no presigned URLs, no chunked payloads).
#pragma once

#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/url.h"
#include "core/clock.h"
#include "core/error.h"
#include "net/http.h"

namespace hx::aws {

// The key that signs a day's requests to one service in one region:
// HMAC-SHA256 chained over the date (YYYYMMDD), region, service and
// "aws4_request", starting from "AWS4" + the secret key. Raw bytes.
std::string DeriveSigningKey(std::string_view secret_key, std::string_view date,
                             std::string_view region, std::string_view service);

// Signs `request` for `service` in `region` at time `when`: adds X-Amz-Date,
// X-Amz-Security-Token (when the credentials carry a session token) and
// Authorization. Every header the request carries is signed, so it must
// already hold all of them, Host included. Gives the signature (hex), which
// callers keep out of error texts; fails only on a URL that cannot be parsed.
Result<std::string> SignV4(net::Request& request, const Credentials& credentials,
                           std::string_view region, std::string_view service, WallTime when);

}  // namespace hx::aws

// Choosing the aggregator's address and running the send loop on it.
#pragma once

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/send_loop.h"
#include "checkin/checkin.h"
#include "robust/robust.h"

namespace hx::aggregator {

inline constexpr char kCheckinName[] = "aggregator.SendToAggregator";

// The first URI of `uris` that a client can be made for and that takes a
// zero-byte probe datagram, logging "Using aggregator URI %s" or, for each
// given up, "Ignoring aggregator URI %s: %v"; none when no URI is usable. A
// failing URI is tried again every 300 ms while 4 s have not passed since
// the call began; a local-socket path is given up at once.
std::optional<std::string> ChooseAggregatorURI(const std::vector<std::string>& uris,
                                               const ClientFactory& new_client, Clock& clock);

// Under the check-in "aggregator.SendToAggregator": takes the first URI of
// `uris` that a client can be made for and that takes a zero-byte probe
// datagram, then runs the binary loop (`binary`) or the text loop on it with
// `loop` (whose address it sets) until the loop returns. A failing URI is
// tried again every 300 ms while 4 s have not passed since the selection
// began; a local-socket path is given up at once. When no URI is usable the
// process ends: "No valid aggregator URIs", status 1.
void SelectAndSend(const std::vector<std::string>& uris, bool binary, LoopOptions loop,
                   checkin::Table& checkins);

// As SelectAndSend, on a robust task that ends once the sender is started on
// its loop (the check-in ends with the sender); a start that fails is
// restarted from the selection.
[[nodiscard]] std::thread StartSendToAggregator(const robust::TaskRunner& runner,
                                                std::vector<std::string> uris, bool binary,
                                                LoopOptions loop, checkin::Table& checkins);

}  // namespace hx::aggregator

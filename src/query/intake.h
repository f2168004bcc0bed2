// Intake of query samples: the records the sniffer writes on its connection,
// read one by one and put on the queue of query samples.
#pragma once

#include <atomic>
#include <memory>

#include "api/records.h"
#include "checkin/checkin.h"
#include "core/bounded_queue.h"
#include "gob/reader.h"

namespace hx::query {

// The queue of query samples between the intake and the forwarder.
using SampleQueue = BoundedQueue<std::unique_ptr<api::QuerySample>>;
inline constexpr size_t kSampleQueueCapacity = 256;

// The intake's check-in.
inline constexpr char kCollectName[] = "collectQuerySamples";

enum class QueueMode {
  kBlocking,       // wait for room
  kDiscardOnFull,  // drop the record just read when the queue is full
};

struct IntakeOptions {
  bool disable_sampling = false;  // "disable-sampling"
  // Turns sampling on at run time despite disable-sampling; may be null.
  const std::atomic<bool>* rt_sampling = nullptr;
  QueueMode mode = QueueMode::kDiscardOnFull;
};

// Reads records from one connection's stream until reading fails (the peer's
// end of stream included) and queues the wanted ones. Logs "error reading
// sample: <error>" at the end; a run of records dropped on a full queue logs
// one warning at its start and, when a record gets through again, how many
// were dropped. A record too long to keep is read past and dropped, with one
// warning per connection. A record for a queue that was closed is dropped
// silently.
void CollectQuerySamples(gob::ByteSource& connection, SampleQueue& queue, const IntakeOptions& options,
                         checkin::Table& checkins);

}  // namespace hx::query

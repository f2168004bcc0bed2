/*
 * Runs the reading loop for one sniffer connection: each record is decoded into a new sample,
 * checked against the sampling switches and offered to the queue. Only a failed read ends the
 * loop; a full or closed queue costs just the record at hand.
 */
#include "query/intake.h"

#include "log/log.h"

namespace hx::query {

void CollectQuerySamples(gob::ByteSource& connection, SampleQueue& queue, const IntakeOptions& options,
                         checkin::Table& checkins) {
  checkins.Update(kCollectName, checkin::kStarted, "");
  // Runs after the error status is set on the way out, so the last status is always Exited.
  struct ExitOnReturn {
    checkin::Table& table;
    ~ExitOnReturn() { table.Update(kCollectName, checkin::kExited, ""); }
  } exit_on_return{checkins};

  // One decoder serves the whole connection, because a gob stream defines its types once, ahead of
  // the records that use them.
  gob::Decoder decoder(connection);
  uint32_t discarded = 0;
  bool warned_skip = false;
  for (;;) {
    auto sample = std::make_unique<api::QuerySample>();
    auto read = decoder.Decode(*sample);
    // Tested before the read error, so a skip right before the end of the stream is still
    // reported.
    if (!warned_skip && decoder.skipped() != 0) {
      log::Warnf("skipped a record of {} bytes, over the limit of {}",
                 decoder.first_skipped_length(), gob::kMaxMessage);
      warned_skip = true;
    }
    if (!read) {
      checkins.Update(kCollectName, checkin::kError, "");
      log::Warnln("error reading sample:", read.error().message());
      return;
    }
    // Evaluated for each record, so a switch made at run time applies from the next one.
    const bool wanted = !options.disable_sampling ||
                        (options.rt_sampling && options.rt_sampling->load(std::memory_order_relaxed));
    if (!wanted) {
      checkins.Update(kCollectName, checkin::kOk, "");
      continue;
    }
    if (options.mode == QueueMode::kBlocking) {
      if (queue.Put(std::move(sample))) checkins.Update(kCollectName, checkin::kOk, "");
      continue;
    }
    if (queue.TryPut(std::move(sample))) {
      checkins.Update(kCollectName, checkin::kOk, "");
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
      continue;
    }
    if (queue.Closed()) continue;  // shutting down: nothing to warn about
    checkins.Update(kCollectName, checkin::kError, "");
    if (discarded == 0) log::Warnln("collectQuerySamples: cannot queue sample");
    ++discarded;
  }
}

}  // namespace hx::query

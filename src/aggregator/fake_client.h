// A client that records what it is given, for the send loop tests.
#pragma once

#include <string>
#include <vector>

#include "aggregator/client.h"
#include "core/clock.h"
#include "core/mutex.h"

namespace hx::aggregator::testing {

struct Datagram {
  WallTime at;
  std::string bytes;
};

// What the fake clients of one test saw and how they behave.
class Wire {
 public:
  std::vector<Datagram> sent() {
    MutexLock l(mu_);
    return sent_;
  }
  int attempts() {
    MutexLock l(mu_);
    return attempts_;
  }
  int resets() {
    MutexLock l(mu_);
    return resets_;
  }
  // WriteEach calls: one per sample when a sender sends a sample in one go.
  int batches() {
    MutexLock l(mu_);
    return batches_;
  }
  void Batch() {
    MutexLock l(mu_);
    ++batches_;
  }
  // Every later write fails with `message` (or is cut short by `short_by`);
  // an empty message and no `short_by` mend the wire.
  void Break(std::string message, size_t short_by = 0) {
    MutexLock l(mu_);
    fail_ = std::move(message);
    short_by_ = short_by;
  }
  // Only the next `n` writes fail, with `message`.
  void FailNext(int n, std::string message) {
    MutexLock l(mu_);
    fail_next_ = n;
    fail_next_message_ = std::move(message);
  }

  Result<size_t> Write(WallTime at, std::string_view bytes) {
    MutexLock l(mu_);
    ++attempts_;
    if (fail_next_ > 0) {
      --fail_next_;
      return Fail(Error(fail_next_message_, "*net.OpError"));
    }
    if (!fail_.empty()) return Fail(Error(fail_, "*net.OpError"));
    if (short_by_ > 0) return bytes.size() - std::min(short_by_, bytes.size());
    sent_.push_back({at, std::string(bytes)});
    return bytes.size();
  }
  void Reset() {
    MutexLock l(mu_);
    ++resets_;
  }

 private:
  Mutex mu_;
  std::vector<Datagram> sent_ GUARDED_BY(mu_);
  int attempts_ GUARDED_BY(mu_) = 0;
  int resets_ GUARDED_BY(mu_) = 0;
  int batches_ GUARDED_BY(mu_) = 0;
  std::string fail_ GUARDED_BY(mu_);
  size_t short_by_ GUARDED_BY(mu_) = 0;
  int fail_next_ GUARDED_BY(mu_) = 0;
  std::string fail_next_message_ GUARDED_BY(mu_);
};

class FakeClient final : public Client {
 public:
  FakeClient(Wire& wire, Clock& clock) : wire_(wire), clock_(clock) {}
  Result<> Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { wire_.Reset(); }
  Result<size_t> Write(std::string_view bytes) override { return wire_.Write(clock_.Now(), bytes); }
  size_t WriteEach(std::span<const std::string_view> datagrams, WriteFailure* first,
                   std::vector<size_t>* failed) override {
    wire_.Batch();
    return Client::WriteEach(datagrams, first, failed);
  }

 private:
  Wire& wire_;
  Clock& clock_;
};

inline ClientFactory FakeFactory(Wire& wire, Clock& clock) {
  return [&wire, &clock](std::string_view, std::string_view) -> Result<std::unique_ptr<Client>> {
    return std::unique_ptr<Client>(std::make_unique<FakeClient>(wire, clock));
  };
}

}  // namespace hx::aggregator::testing

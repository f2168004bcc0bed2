/*
 * Feeds recorded or hand-built gob streams to CollectQuerySamples and checks the queue, the
 * check-in status and the exact log lines. Most streams are made by splitting a small recorded one
 * into framed messages and repeating its record, then served one message per read, which lets a
 * test act between two records. The intake runs on the test's own thread and returns when its
 * source is used up, so no waiting is needed.
 */
#include "query/intake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "log_capture.h"
#include "peer_process.h"

namespace hx::query {
namespace {

// The framed messages of a stream.
std::vector<std::string> Messages(const std::string& stream) {
  std::vector<std::string> out;
  for (size_t at = 0; at < stream.size();) {
    const uint8_t b = static_cast<uint8_t>(stream[at]);
    size_t width = 1, length = b;
    // A first byte below 0x80 is the length itself. Otherwise 256 minus it is the number of length
    // bytes that follow, highest first: fe 01 00 gives a width of 3 and a length of 256, so the
    // message takes 259 bytes.
    if (b >= 0x80) {
      width = 1 + (256 - b);
      length = 0;
      for (size_t i = 1; i < width; ++i) length = (length << 8) | static_cast<uint8_t>(stream[at + i]);
    }
    out.push_back(stream.substr(at, width + length));
    at += width + length;
  }
  return out;
}

// Hands out one message per read, and calls `before` with the number of
// messages handed out so far before each one.
class MessageSource final : public gob::ByteSource {
 public:
  MessageSource(std::vector<std::string> messages, std::function<void(size_t)> before = nullptr)
      : messages_(std::move(messages)), before_(std::move(before)) {}
  Result<size_t> Read(uint8_t* p, size_t n) override {
    // Zero bytes mean the end of the stream, which the decoder reports as EOF.
    if (next_ == messages_.size()) return size_t{0};
    if (before_) before_(next_);
    const std::string& m = messages_[next_++];
    // A message is handed out whole, never split over two reads, so the reader's buffer has to
    // have room for it.
    EXPECT_LE(m.size(), n);
    std::memcpy(p, m.data(), m.size());
    return m.size();
  }

 private:
  std::vector<std::string> messages_;
  std::function<void(size_t)> before_;
  size_t next_ = 0;
};

// The minimal stream's type definitions, then its one record `n` times.
std::vector<std::string> Records(size_t n) {
  auto m = Messages(hx::testing::ReadFile(hx::testing::SourceDir() + "/tests/data/gob/minimal.gob"));
  // The record is the last message and all before it are type definitions. Those may appear only
  // once in a stream, so the record alone is repeated.
  const std::string record = m.back();
  m.pop_back();
  for (size_t i = 0; i < n; ++i) m.push_back(record);
  return m;
}

TEST(CollectQuerySamples, QueuesEveryRecordUntilTheStreamEnds) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  SampleQueue queue(kSampleQueueCapacity);
  MessageSource source(Records(3));
  CollectQuerySamples(source, queue, {}, table);
  EXPECT_EQ(queue.Size(), 3u);
  // This value is above the largest signed 64-bit number, so it also shows that the field is read
  // as unsigned.
  EXPECT_EQ(queue.TryTake().value()->Query, 11400714819323198485u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[WARN] error reading sample: EOF"});
  EXPECT_EQ(table.Get(kCollectName), checkin::kExited);
}

TEST(CollectQuerySamples, AFullQueueDropsTheNewestWithOneWarningAndACount) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  SampleQueue queue(2);
  const auto messages = Records(8);
  // Index of the first record: record k, counted from 0, is message defs + k.
  const size_t defs = messages.size() - 8;
  std::vector<std::string> statuses;
  MessageSource source(messages, [&](size_t next) {
    // Before a record is handed out, the status is the one left by the record before it. Eight
    // records therefore give seven statuses, as the hook does not run at the end of the stream.
    if (next > defs) statuses.push_back(table.Get(kCollectName));
    // Records 0 and 1 fill the queue and 2 to 6 are dropped, which is the count of 5 in the log.
    // The place freed here lets record 7 in.
    if (next == defs + 7) (void)queue.TryTake();  // the consumer frees one place
  });
  CollectQuerySamples(source, queue, {}, table);
  EXPECT_EQ(queue.Size(), 2u);
  EXPECT_EQ(statuses, (std::vector<std::string>{"OK", "OK", "Error", "Error", "Error", "Error", "Error"}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[WARN] collectQuerySamples: cannot queue sample",
                                                   "[INFO] collectQuerySamples: queued sample successfully after discarding 5",
                                                   "[WARN] error reading sample: EOF"}));
}

TEST(CollectQuerySamples, UnwantedOrShutDownRecordsAreDroppedSilently) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  SampleQueue queue(kSampleQueueCapacity);
  MessageSource off(Records(3));
  CollectQuerySamples(off, queue, {.disable_sampling = true}, table);
  EXPECT_EQ(queue.Size(), 0u);

  std::atomic<bool> rt_on{true};  // sampling switched on at run time
  MessageSource on(Records(2));
  CollectQuerySamples(on, queue, {.disable_sampling = true, .rt_sampling = &rt_on}, table);
  EXPECT_EQ(queue.Size(), 2u);

  queue.Close();
  MessageSource closed(Records(2));
  CollectQuerySamples(closed, queue, {}, table);
  // One line for each of the three connections and nothing else, so neither the unwanted records
  // nor the closed queue caused a warning.
  EXPECT_EQ(log.Lines(), std::vector<std::string>(3, "[WARN] error reading sample: EOF"));
}

TEST(CollectQuerySamples, AMalformedStreamEndsTheConnectionsReader) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  SampleQueue queue(kSampleQueueCapacity);
  auto messages = Records(2);
  // The length in front still promises the full record, so the stream ends inside a message and
  // the error is "unexpected EOF" instead of the plain EOF seen between messages.
  messages.back() = messages.back().substr(0, messages.back().size() - 3);  // cut short
  MessageSource source(messages);
  CollectQuerySamples(source, queue, {}, table);
  EXPECT_EQ(queue.Size(), 1u);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], "[WARN] error reading sample: unexpected EOF");
}

// A record of the minimal stream's type with Query 5 and a text of `size`
// bytes, framed.
std::string LongRecord(size_t size) {
  auto uint = [](uint64_t v) {
    std::string b;
    if (v < 128) return std::string(1, static_cast<char>(v));
    for (; v > 0; v >>= 8) b.insert(b.begin(), static_cast<char>(v & 0xff));
    // The reverse of what Messages reads: 2 << 20 needs three bytes, so it becomes fd 20 00 00.
    return static_cast<char>(256 - b.size()) + b;
  };
  // The zero byte at the end closes the record. For a text of 2 << 20 bytes the body is 5 + 4 +
  // 2097152 + 1 = 2097162 bytes, the size named in the warning below.
  std::string body = "\xff\x82\x01\x05\x08" + uint(size) + std::string(size, 't') + '\0';
  return uint(body.size()) + body;
}

TEST(CollectQuerySamples, RecordsTooLongToKeepAreDroppedWithOneWarningPerConnection) {
  hx::testing::LogCapture log(log::kInfo);
  checkin::Table table;
  SampleQueue queue(kSampleQueueCapacity);
  auto messages = Records(3);
  // The long records end up between ordinary ones, so the decoder has to find its place again
  // after each skip. Only the first of them is named in the warning.
  messages.insert(messages.end() - 2, LongRecord(2 << 20));
  messages.insert(messages.end() - 1, LongRecord(3 << 20));
  std::string stream;
  for (const auto& m : messages) stream += m;
  for (int connection = 0; connection < 2; ++connection) {
    gob::MemorySource source(stream);
    CollectQuerySamples(source, queue, {}, table);
  }
  // Three ordinary records from each of the two connections.
  EXPECT_EQ(queue.Size(), 6u);
  const std::vector<std::string> per_connection = {
      "[WARN] skipped a record of 2097162 bytes, over the limit of 1048576",
      "[WARN] error reading sample: EOF"};
  std::vector<std::string> want = per_connection;
  want.insert(want.end(), per_connection.begin(), per_connection.end());
  EXPECT_EQ(log.Lines(), want);
}

}  // namespace
}  // namespace hx::query

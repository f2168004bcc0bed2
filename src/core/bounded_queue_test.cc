/*
 * Tests the queue first from one thread, where no call may block, then with threads that wait on
 * each other. The threaded tests join before reading results, so these need no lock.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace hx {
namespace {

TEST(BoundedQueue, TriesRespectCapacityAndOrder) {
  BoundedQueue<int> q(2);
  EXPECT_FALSE(q.TryTake().has_value());
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.TryPut(2));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.TryTake(), 2);
  EXPECT_FALSE(q.TryTake().has_value());
}

TEST(BoundedQueue, CloseLetsTakersDrainThenSeeTheEnd) {
  // Room is left for a third value, so the refusals below come from closing and not from a full
  // queue.
  BoundedQueue<int> q(3);
  ASSERT_TRUE(q.Put(1));
  ASSERT_TRUE(q.Put(2));
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.Put(3));
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_FALSE(q.Ended());
  EXPECT_EQ(q.Take(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_TRUE(q.Ended());
  EXPECT_EQ(q.Take(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesBlockedTakersAndPutters) {
  BoundedQueue<int> empty(1);
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Put(0));
  // Both start values differ from the expected results. Close may run before or after the threads
  // block; the outcome is the same.
  std::optional<int> taken = 7;
  bool put = true;
  std::thread taker([&] { taken = empty.Take(); });
  std::thread putter([&] { put = full.Put(1); });
  empty.Close();
  full.Close();
  taker.join();
  putter.join();
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_FALSE(put);
  EXPECT_EQ(full.Take(), 0);  // what was queued before the close stays takeable
}

TEST(BoundedQueue, ManyProducersOneConsumerLoseNothing) {
  constexpr int kProducers = 4, kEach = 2000;
  BoundedQueue<int> q(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.Put(p * kEach + i));
    });
  }
  // Below every value, as producer 0 starts with 0.
  std::vector<int> last(kProducers, -1);
  int count = 0;
  std::thread consumer([&] {
    while (auto v = q.Take()) {
      // Producers use separate ranges: 4001 / 2000 is producer 2.
      int p = *v / kEach;
      EXPECT_GT(*v, last[p]);  // each producer's values arrive in order
      last[p] = *v;
      ++count;
    }
  });
  for (auto& t : producers) t.join();
  // Closing before the producers are joined would make their puts fail.
  q.Close();
  consumer.join();
  EXPECT_EQ(count, kProducers * kEach);
}

}  // namespace
}  // namespace hx

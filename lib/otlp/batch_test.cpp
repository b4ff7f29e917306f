/*
 * Runs BatchProcessor with export callbacks that either record the batches or block until a
 * promise is fulfilled. The schedule delay is an hour, so an export comes only from a full batch,
 * a flush or a shutdown, and no test depends on the timer. A blocked callback stands in for a
 * hanging collector and must be released before the processor is shut down or destroyed, since
 * both join the export thread.
 */
#include "lib/otlp/batch.hpp"

#include <gtest/gtest.h>

#include <future>

namespace zv::otlp {
namespace {
using namespace std::chrono_literals;

// Filled on the export thread and read on the test's thread, hence the mutex. all() joins the
// batches in the order they arrived.
struct Recorder {
  std::mutex mutex;
  std::vector<std::vector<int>> batches;
  std::vector<int> all() {
    std::lock_guard lock(mutex);
    std::vector<int> out;
    for (const auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
};

BatchOptions options(std::size_t queue, std::size_t batch) {
  return {.thread_name = "test.batch", .max_queue_size = queue, .max_export_batch_size = batch,
          .schedule_delay = std::chrono::hours(1), .export_timeout = 1s};
}

TEST(Batch, FlushExportsEverythingInBatchesOfAtMostTheBatchSize) {
  Recorder rec;
  BatchProcessor<int> p(options(100, 4), [&](std::vector<int>& b, auto) {
    std::lock_guard lock(rec.mutex);
    rec.batches.push_back(b);
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(p.try_push(i));
  ASSERT_TRUE(p.force_flush(10s));
  std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(rec.all(), expected);
  for (const auto& b : rec.batches) EXPECT_LE(b.size(), 4u);
  EXPECT_EQ(p.dropped(), 0u);
}

TEST(Batch, FullQueueDropsAndCountsWithoutWaiting) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> exported{0};
  BatchProcessor<int> p(options(3, 3), [&](std::vector<int>& b, auto) {
    released.wait();  // the collector hangs
    exported += static_cast<int>(b.size());
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.try_push(i));
  // The thread takes the full batch and blocks in the export; the queue refills, then overflows.
  while (true) {
    if (p.try_push(100)) continue;
    break;
  }
  EXPECT_FALSE(p.try_push(101));
  // One drop ended the loop above and the next line added another.
  EXPECT_GE(p.dropped(), 2u);
  release.set_value();
  p.shutdown();
  EXPECT_GE(exported.load(), 3);
  EXPECT_FALSE(p.try_push(7));  // after shutdown nothing is taken
}

TEST(Batch, ShutdownExportsWhatIsQueued) {
  Recorder rec;
  {
    BatchProcessor<int> p(options(100, 50), [&](std::vector<int>& b, auto) {
      std::lock_guard lock(rec.mutex);
      rec.batches.push_back(b);
    });
    for (int i = 0; i < 5; ++i) p.try_push(i);
    p.shutdown();
    EXPECT_EQ(rec.all().size(), 5u);
    // After shutdown, the flush only reports whether the queue is empty, so a zero timeout is
    // enough.
    EXPECT_TRUE(p.force_flush(0ms));
  }
}

TEST(Batch, FlushReportsATimeoutWhileTheExportHangs) {
  std::promise<void> release;
  auto released = release.get_future().share();
  BatchProcessor<int> p(options(10, 10), [&](std::vector<int>&, auto) { released.wait(); });
  // One item is less than a batch of 10, so the flush is what wakes the export thread.
  p.try_push(1);
  EXPECT_FALSE(p.force_flush(50ms));
  release.set_value();
  EXPECT_TRUE(p.force_flush(10s));
}

}  // namespace
}  // namespace zv::otlp

// The ordered job pipeline under the threaded stages: results come back
// in submission order whatever order the workers finish in, no more than
// the depth is ever in flight, and a pipeline dropped with jobs queued or
// running joins its workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/tote_workers.h"

namespace {

struct CountingJob : tote_job {
  int index = 0;
  int result = -1;
  std::atomic<int>* running = nullptr;
  std::atomic<int>* most_running = nullptr;
  void run() noexcept override {
    int now = ++*running;
    int seen = most_running->load();
    while (now > seen && !most_running->compare_exchange_weak(seen, now)) {
    }
    // Later jobs finish sooner, so workers complete out of order.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (7 - index % 7)));
    result = index * index;
    --*running;
  }
};

TEST(ThreadPipeline, ResultsInSubmissionOrderWithinDepth) {
  for (unsigned threads : {1u, 2u, 5u}) {
    SCOPED_TRACE(threads);
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    tote_workers workers(threads, 2 * threads);
    std::vector<int> taken;
    for (int i = 0; i < 60; ++i) {
      if (workers.full()) {
        auto job = workers.take();
        taken.push_back(static_cast<CountingJob&>(*job).result);
      }
      EXPECT_LE(workers.in_flight(), workers.depth());
      auto job = std::make_unique<CountingJob>();
      job->index = i;
      job->running = &running;
      job->most_running = &most_running;
      workers.submit(std::move(job));
    }
    while (auto job = workers.take()) taken.push_back(static_cast<CountingJob&>(*job).result);
    ASSERT_EQ(taken.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(taken[static_cast<size_t>(i)], i * i);
    EXPECT_LE(most_running.load(), static_cast<int>(threads));
  }
}

TEST(ThreadPipeline, DroppedWithJobsInFlight) {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  {
    tote_workers workers(4, 8);
    for (int i = 0; i < 8; ++i) {
      auto job = std::make_unique<CountingJob>();
      job->index = i;
      job->running = &running;
      job->most_running = &most_running;
      workers.submit(std::move(job));
    }
  }
  EXPECT_EQ(running.load(), 0);
}

TEST(ThreadPipeline, ThreadsOption) {
  int threads = -1;
  EXPECT_TRUE(__tote_threads_option("0", &threads));
  EXPECT_EQ(threads, 0);
  EXPECT_TRUE(__tote_threads_option("16", &threads));
  EXPECT_EQ(threads, 16);
  for (const char* bad : {"", "-1", "2x", "100000"}) EXPECT_FALSE(__tote_threads_option(bad, &threads)) << bad;
  EXPECT_EQ(__tote_worker_count(3), 3u);
  EXPECT_GE(__tote_worker_count(0), 1u);
}

}  // namespace

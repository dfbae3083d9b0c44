/*
 * Worker threads inside one compression stage: a bounded pipeline of jobs
 * whose results come back in the order they were submitted.
 *
 *   caller thread:  fill chunk -> submit --> [ workers run jobs ] --> take
 *                                            (at most `depth` in flight)
 *
 * Only the caller's thread submits and takes, so whatever a taken result
 * is used for (client output, error reports) happens there; workers touch
 * nothing but their job.  Workers start lazily, one at a time as jobs
 * wait, and are stopped and joined by the destructor on every path.  With
 * one thread (or when no thread can be started) a job runs inline inside
 * submit, so the results are the same for any thread count.
 *
 * tote_chunk_pipeline builds on it for the stages that cut their input
 * into fixed chunks: it fills chunks, recycles job records (so buffers and
 * memory stay bounded) and hands finished chunks to a consumer in order.
 */
#ifndef TOTE_WORKERS_H_INCLUDED
#define TOTE_WORKERS_H_INCLUDED

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "core/tote_encoder.h"

/* One piece of work.  run() happens on a worker (or inline) and must not
 * touch the handle or throw. */
class tote_job {
 public:
  virtual ~tote_job() = default;
  virtual void run() noexcept = 0;
};

/* Worker count for a "threads" setting: 0 means one per online core. */
unsigned __tote_worker_count(int threads);

/* Parses a "threads" option value (a decimal count, 0 = one per online
 * core); false for a malformed value. */
bool __tote_threads_option(const char *value, int *threads);

class tote_workers {
 public:
  /* threads: workers to use at most (<= 1: inline); depth: jobs in flight
   * at most (at least 1). */
  tote_workers(unsigned threads, size_t depth);
  ~tote_workers();
  tote_workers(const tote_workers &) = delete;
  tote_workers &operator=(const tote_workers &) = delete;

  /* Submitted and not yet taken. */
  size_t in_flight() const { return in_flight_; }
  bool full() const { return in_flight_ >= depth_; }
  size_t depth() const { return depth_; }

  /* Queues a job; the caller first takes one when full().  May throw
   * std::bad_alloc. */
  void submit(std::unique_ptr<tote_job> job);
  /* Waits for the oldest job in flight and returns it; null when none. */
  std::unique_ptr<tote_job> take();

 private:
  struct slot {
    std::unique_ptr<tote_job> job;
    bool done = false;
  };
  void work();
  void start_worker();

  const unsigned threads_;
  const size_t depth_;
  size_t in_flight_ = 0;  /* caller's thread only */
  bool inline_ = false;   /* jobs run inside submit */

  std::mutex lock_;
  std::condition_variable job_waiting_;
  std::condition_variable job_done_;
  std::deque<slot> slots_;  /* in submission order; front is the oldest */
  uint64_t first_sequence_ = 0;  /* sequence number of slots_.front() */
  uint64_t next_to_start_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_running_;
};

/* A chunk of input and what a job made of it. */
struct tote_chunk_job : tote_job {
  std::vector<unsigned char> input;
  std::vector<unsigned char> output;
  bool last = false;
  bool failed = false;
  tote_codec_error error;
};

class tote_chunk_pipeline {
 public:
  using make_job_fn = std::function<std::unique_ptr<tote_chunk_job>()>;
  /* Caller's thread, just before a filled chunk is submitted. */
  using prepare_fn = std::function<void(tote_chunk_job &)>;
  /* Caller's thread, in submission order; TOTE_OK or a failure status. */
  using consume_fn = std::function<int(tote_chunk_job &)>;

  tote_chunk_pipeline(size_t chunk_size, unsigned threads, size_t depth, make_job_fn make,
                      prepare_fn prepare, consume_fn consume);

  /* Appends bytes, submitting every chunk that fills; the first failing
   * consumer status, else TOTE_OK.  May throw std::bad_alloc. */
  int write(std::span<const unsigned char> bytes);
  /* Submits the last chunk (possibly empty) and consumes everything. */
  int finish();
  /* Consumes every chunk in flight. */
  int drain();

 private:
  int submit_current();
  int take_one();

  const size_t chunk_size_;
  make_job_fn make_;
  prepare_fn prepare_;
  consume_fn consume_;
  std::vector<std::unique_ptr<tote_chunk_job>> spare_;
  std::unique_ptr<tote_chunk_job> current_;
  tote_workers workers_;  /* last: joined before the records above go */
};

/* Raw deflate of a stream cut into 128 KiB chunks: each chunk deflated
 * with the 32 KiB before it as the dictionary and ended with a sync flush,
 * the last one ending the stream.  The pieces simply follow one another,
 * so the result is one deflate stream whose bytes depend on the level
 * alone.  The CRC-32 of the input is kept as the chunks come back. */
class tote_chunked_deflate {
 public:
  static constexpr size_t chunk_size = 128 * 1024;
  static constexpr size_t window_size = 32 * 1024;
  /* Caller's thread, in order: compressed bytes; TOTE_OK or a failure. */
  using sink_fn = std::function<int(std::span<const unsigned char>)>;
  /* Caller's thread: a worker's failure, before TOTE_FATAL is returned. */
  using report_fn = std::function<void(const tote_codec_error &)>;

  /* threads: as for tote_workers; may throw std::bad_alloc. */
  tote_chunked_deflate(int level, unsigned threads, tote_deflate_user user, sink_fn sink,
                       report_fn report);
  int write(std::span<const unsigned char> bytes) { return pipeline_.write(bytes); }
  int finish() { return pipeline_.finish(); }
  /* CRC-32 of the input whose output went to the sink. */
  uint32_t crc() const { return crc_; }

 private:
  void prepare(tote_chunk_job &job);
  int consume(tote_chunk_job &job);

  const int level_;
  const tote_deflate_user user_;
  sink_fn sink_;
  report_fn report_;
  uint32_t crc_ = 0;
  std::vector<unsigned char> window_;
  tote_chunk_pipeline pipeline_;  /* last: joined first */
};

#endif

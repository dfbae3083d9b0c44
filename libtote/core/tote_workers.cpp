/*
 * The ordered job pipeline of the compression stages and the chunking on
 * top of it.  Workers pick the oldest job not yet started; the caller
 * takes results strictly from the front, so order never depends on which
 * worker finished first.
 */
#include "core/tote_workers.h"

#include <climits>
#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include <zlib.h>

#include "core/tote_private.h"

unsigned __tote_worker_count(int threads) {
  if (threads > 0) return static_cast<unsigned>(threads);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  if (online > 1024) return 1024;
  return static_cast<unsigned>(online);
}

bool __tote_threads_option(const char *value, int *threads) {
  if (value == nullptr || *value == '\0') return false;
  long count = 0;
  for (const char *p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    count = count * 10 + (*p - '0');
    if (count > 1024) return false;
  }
  *threads = static_cast<int>(count);
  return true;
}

tote_workers::tote_workers(unsigned threads, size_t depth)
    : threads_(threads), depth_(depth < 1 ? 1 : depth), inline_(threads <= 1) {}

tote_workers::~tote_workers() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  job_waiting_.notify_all();
  for (std::thread &t : threads_running_) t.join();
}

void tote_workers::start_worker() {
  try {
    threads_running_.emplace_back([this] { work(); });
  } catch (const std::system_error &) {
    /* No thread to be had: the ones running carry on, and with none at
     * all the jobs run inline. */
    if (threads_running_.empty()) inline_ = true;
  }
}

void tote_workers::submit(std::unique_ptr<tote_job> job) {
  if (inline_) {
    job->run();
    std::lock_guard<std::mutex> hold(lock_);
    slots_.push_back(slot{std::move(job), true});
    ++in_flight_;
    return;
  }
  bool want_worker;
  {
    std::lock_guard<std::mutex> hold(lock_);
    slots_.push_back(slot{std::move(job), false});
    ++in_flight_;
    want_worker = idle_ == 0 && threads_running_.size() < threads_;
  }
  job_waiting_.notify_one();
  if (want_worker) {
    start_worker();
    if (inline_) {
      /* Nothing will run the queued job: run it here. */
      std::unique_lock<std::mutex> hold(lock_);
      while (next_to_start_ < first_sequence_ + slots_.size()) {
        slot &s = slots_[static_cast<size_t>(next_to_start_ - first_sequence_)];
        ++next_to_start_;
        s.job->run();
        s.done = true;
      }
    }
  }
}

std::unique_ptr<tote_job> tote_workers::take() {
  std::unique_lock<std::mutex> hold(lock_);
  if (slots_.empty()) return nullptr;
  job_done_.wait(hold, [this] { return slots_.front().done; });
  std::unique_ptr<tote_job> job = std::move(slots_.front().job);
  slots_.pop_front();
  ++first_sequence_;
  if (next_to_start_ < first_sequence_) next_to_start_ = first_sequence_;
  --in_flight_;
  return job;
}

void tote_workers::work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    ++idle_;
    job_waiting_.wait(hold, [this] {
      return stopping_ || next_to_start_ < first_sequence_ + slots_.size();
    });
    --idle_;
    if (stopping_) return;
    /* Elements of a deque stay where they are while others are added at
     * the back; the front is removed only once its job is done. */
    slot &s = slots_[static_cast<size_t>(next_to_start_ - first_sequence_)];
    ++next_to_start_;
    tote_job *job = s.job.get();
    hold.unlock();
    job->run();
    hold.lock();
    s.done = true;
    job_done_.notify_one();
  }
}

/* ---- Chunks ------------------------------------------------------------ */

tote_chunk_pipeline::tote_chunk_pipeline(size_t chunk_size, unsigned threads, size_t depth,
                                         make_job_fn make, prepare_fn prepare,
                                         consume_fn consume)
    : chunk_size_(chunk_size),
      make_(std::move(make)),
      prepare_(std::move(prepare)),
      consume_(std::move(consume)),
      workers_(threads, depth) {}

int tote_chunk_pipeline::take_one() {
  std::unique_ptr<tote_job> taken = workers_.take();
  if (taken == nullptr) return TOTE_OK;
  std::unique_ptr<tote_chunk_job> job(static_cast<tote_chunk_job *>(taken.release()));
  int status = consume_(*job);
  job->input.clear();
  job->output.clear();
  job->last = false;
  job->failed = false;
  job->error = tote_codec_error{};
  spare_.push_back(std::move(job));
  return status;
}

int tote_chunk_pipeline::submit_current() {
  int status = TOTE_OK;
  if (workers_.full()) status = take_one();
  if (status != TOTE_OK) return status;
  prepare_(*current_);
  workers_.submit(std::move(current_));
  /* Inline runs are done at once: hand their result on now, which keeps
   * a single-threaded stage to one chunk in memory. */
  if (workers_.depth() == 1) status = take_one();
  return status;
}

int tote_chunk_pipeline::write(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    if (current_ == nullptr) {
      if (!spare_.empty()) {
        current_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        current_ = make_();
        current_->input.reserve(chunk_size_);
      }
    }
    size_t room = chunk_size_ - current_->input.size();
    size_t piece = bytes.size() < room ? bytes.size() : room;
    current_->input.insert(current_->input.end(), bytes.begin(), bytes.begin() + piece);
    bytes = bytes.subspan(piece);
    if (current_->input.size() == chunk_size_) {
      int status = submit_current();
      if (status != TOTE_OK) return status;
    }
  }
  return TOTE_OK;
}

int tote_chunk_pipeline::drain() {
  while (workers_.in_flight() > 0) {
    int status = take_one();
    if (status != TOTE_OK) return status;
  }
  return TOTE_OK;
}

int tote_chunk_pipeline::finish() {
  if (current_ == nullptr) {
    if (!spare_.empty()) {
      current_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      current_ = make_();
    }
  }
  current_->last = true;
  int status = submit_current();
  if (status != TOTE_OK) return status;
  return drain();
}

/* ---- Chunked deflate ---------------------------------------------------- */

namespace {

struct deflate_chunk : tote_chunk_job {
  int level = Z_DEFAULT_COMPRESSION;
  tote_deflate_user user = tote_deflate_user::gzip;
  std::vector<unsigned char> dictionary;
  uint32_t crc = 0;
  std::unique_ptr<tote_deflate_encoder> encoder;  /* kept across chunks */

  void run() noexcept override {
    try {
      crc = static_cast<uint32_t>(crc32_z(crc32(0, Z_NULL, 0), input.data(), input.size()));
      /* The record keeps its encoder from chunk to chunk: making and
       * freeing zlib's state for every chunk costs more than deflating a
       * small one (page faults, and memory handed back to the system). */
      if (encoder == nullptr) {
        encoder = std::make_unique<tote_deflate_encoder>(user);
        if (!encoder->start(level)) {
          fail(encoder->error());
          encoder.reset();
          return;
        }
      } else if (!encoder->restart()) {
        fail(encoder->error());
        encoder.reset();
        return;
      }
      if (!encoder->set_dictionary(dictionary)) {
        fail(encoder->error());
        return;
      }
      output.resize(input.size() + input.size() / 8 + 64);
      std::span<const unsigned char> in(input);
      std::span<unsigned char> out(output);
      const tote_encode_action action =
          last ? tote_encode_action::finish : tote_encode_action::sync_flush;
      for (;;) {
        if (out.empty()) {
          size_t made = output.size();
          output.resize(made * 2);
          out = std::span<unsigned char>(output).subspan(made);
        }
        tote_encode_step step = encoder->step(in, out, action);
        if (step == tote_encode_step::failed) {
          fail(encoder->error());
          return;
        }
        if (step == tote_encode_step::done) break;
      }
      output.resize(output.size() - out.size());
    } catch (const std::bad_alloc &) {
      fail(tote_codec_error{ENOMEM, "Out of memory"});
    }
  }

  void fail(const tote_codec_error &why) {
    failed = true;
    error = why;
  }
};

}  // namespace

tote_chunked_deflate::tote_chunked_deflate(int level, unsigned threads, tote_deflate_user user,
                                           sink_fn sink, report_fn report)
    : level_(level),
      user_(user),
      sink_(std::move(sink)),
      report_(std::move(report)),
      crc_(static_cast<uint32_t>(crc32(0, Z_NULL, 0))),
      /* Two chunks in flight per worker keep them busy while the caller
       * writes out; one thread compresses each chunk as it fills. */
      pipeline_(chunk_size, threads, threads <= 1 ? 1 : 2 * static_cast<size_t>(threads),
                [] { return std::make_unique<deflate_chunk>(); },
                [this](tote_chunk_job &job) { prepare(job); },
                [this](tote_chunk_job &job) { return consume(job); }) {}

void tote_chunked_deflate::prepare(tote_chunk_job &job) {
  deflate_chunk &chunk = static_cast<deflate_chunk &>(job);
  chunk.level = level_;
  chunk.user = user_;
  chunk.dictionary.assign(window_.begin(), window_.end());
  const std::vector<unsigned char> &in = chunk.input;
  if (in.size() >= window_size) {
    window_.assign(in.end() - window_size, in.end());
  } else {
    window_.insert(window_.end(), in.begin(), in.end());
    if (window_.size() > window_size) window_.erase(window_.begin(), window_.end() - window_size);
  }
}

int tote_chunked_deflate::consume(tote_chunk_job &job) {
  deflate_chunk &chunk = static_cast<deflate_chunk &>(job);
  if (chunk.failed) {
    report_(chunk.error);
    return TOTE_FATAL;
  }
  crc_ = static_cast<uint32_t>(
      crc32_combine(crc_, chunk.crc, static_cast<z_off_t>(chunk.input.size())));
  return sink_(chunk.output);
}

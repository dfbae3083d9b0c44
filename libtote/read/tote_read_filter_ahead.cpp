/*
 * Decode-ahead: a decompression stage's own read runs on a worker thread
 * and its output blocks wait in a bounded queue for the caller, so that
 * decoding overlaps with what the caller does with the data (creating
 * files, writing their contents).
 *
 *   caller's thread                         worker thread
 *   stage below --copies--> input queue --> proxy stage --> the filter's read
 *   caller <------------------------------- output queue <-- copies of its blocks
 *
 * The filter keeps running against a stage of its own (the proxy) and a
 * handle of its own (the shadow), so the worker touches nothing the
 * caller touches: the stage below, the client callbacks and the real
 * handle are used on the caller's thread only, which tops up the input
 * queue each time it enters this stage's read and while it waits for a
 * worker that is short of input.  The filter's blocks are handed out in
 * the sizes it made them, and its failure (status, error number and
 * text, from the shadow handle) is handed over when the caller reaches
 * that point of the stream, so everything the stages above see is what
 * they would see with the filter running on the caller's thread.
 *
 * The worker starts at the first read and is stopped and joined at close
 * (and by the destructor, on every other path).  If no thread can be
 * started, the filter runs on the caller's thread, feeding itself.
 */
#include "read/tote_read_filter_ahead.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/tote_codec_zstd.h"
#include "core/tote_decoder.h"

namespace {

/* Bytes of decoded output waiting for the caller. */
constexpr size_t kOutputLimit = size_t{4} << 20;
/* Bytes of the stage below waiting for the worker. */
constexpr size_t kInputLimit = size_t{1} << 20;
/* Small blocks from below are gathered up to this size. */
constexpr size_t kInputGather = size_t{64} << 10;

struct decode_ahead;

/* The filter's handle on the worker: its errors land here. */
struct shadow_handle : tote_read {
  decode_ahead *owner = nullptr;
  ~shadow_handle() { __tote_string_free(&error_string); }
};

using bytes = std::vector<unsigned char>;

struct decode_ahead : tote_read_private_data {
  shadow_handle shadow;
  tote_read_filter proxy;  /* the filter's upstream on the worker */
  tote_read_filter inner;  /* the filter itself */
  tote_read_filter *outer = nullptr;

  std::mutex lock;
  std::condition_variable changed;
  std::thread worker;
  bool started = false;
  bool on_caller = false;  /* no thread: the filter runs on the caller's thread */
  bool stop = false;

  /* Caller to worker. */
  std::deque<bytes> input;
  size_t input_bytes = 0;
  bool input_end = false;      /* the stage below ended */
  bool input_failed = false;   /* the stage below failed */
  int input_errno = 0;
  std::string input_message;
  bytes worker_block;          /* the block the proxy handed to the filter */

  /* Worker to caller. */
  std::deque<bytes> output;
  size_t output_bytes = 0;
  bool done = false;           /* the filter's read returned 0 or a failure */
  ssize_t final_status = 0;
  int final_errno = 0;
  bool final_has_message = false;
  std::string final_message;
  bytes caller_block;          /* the block handed to the caller */

  std::vector<bytes> spare;    /* emptied blocks for reuse (under the lock) */

  ~decode_ahead() override { halt(); }

  bytes take_spare() {
    if (spare.empty()) return bytes{};
    bytes b = std::move(spare.back());
    spare.pop_back();
    b.clear();
    return b;
  }
  void give_spare(bytes &&b) {
    if (b.capacity() == 0) return;
    if (spare.size() < 8) spare.push_back(std::move(b));
    b = bytes{};
  }

  void halt() {
    {
      std::lock_guard<std::mutex> hold(lock);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }
};

decode_ahead *owner_of(tote_read_filter *proxy) {
  return static_cast<shadow_handle *>(proxy->archive)->owner;
}

/* ---- Caller's side: feeding the input queue ------------------------------ */

/* One block of the stage below into the input queue.  A failure below is
 * passed on to the worker as it was reported, and the handle's error is
 * put back as it was: the failure belongs to the point of the stream
 * where the filter meets it, not to this read. */
void top_up(decode_ahead &st) {
  tote_read_filter *below = st.outer->upstream;
  tote_read *a = st.outer->archive;
  const bool had_error = a->error != nullptr;
  std::string saved_error;
  const int saved_errno = a->error_number;
  if (had_error) saved_error = a->error;

  ssize_t avail = 0;
  const void *p = __tote_read_filter_ahead(below, 1, &avail);
  if (p == nullptr) {
    std::lock_guard<std::mutex> hold(st.lock);
    if (avail < 0) {
      st.input_failed = true;
      st.input_errno = a->error_number;
      st.input_message = a->error != nullptr ? a->error : "";
    } else {
      st.input_end = true;
    }
  } else {
    const size_t n = static_cast<size_t>(avail);
    {
      std::lock_guard<std::mutex> hold(st.lock);
      if (!st.input.empty() && st.input.back().size() + n <= kInputGather) {
        bytes &last = st.input.back();
        last.insert(last.end(), static_cast<const unsigned char *>(p),
                    static_cast<const unsigned char *>(p) + n);
      } else {
        bytes b = st.take_spare();
        b.assign(static_cast<const unsigned char *>(p), static_cast<const unsigned char *>(p) + n);
        st.input.push_back(std::move(b));
      }
      st.input_bytes += n;
    }
    __tote_read_filter_consume(below, static_cast<int64_t>(n));
  }
  st.changed.notify_all();
  if (avail < 0) {
    if (had_error)
      tote_set_error(a, saved_errno, "%s", saved_error.c_str());
    else
      tote_clear_error(a);
  }
}

bool input_has_room(const decode_ahead &st) {
  return !st.done && !st.input_end && !st.input_failed && st.input_bytes < kInputLimit;
}

/* ---- Worker's side --------------------------------------------------------- */

/* The proxy's read: the next block the caller copied from below. */
ssize_t proxy_read(tote_read_filter *self, const void **block) {
  decode_ahead &st = *owner_of(self);
  *block = nullptr;
  std::unique_lock<std::mutex> hold(st.lock);
  st.give_spare(std::move(st.worker_block));
  for (;;) {
    if (!st.input.empty()) break;
    if (st.input_failed) {
      const int number = st.input_errno;
      const std::string message = st.input_message;
      hold.unlock();
      tote_set_error(&st.shadow, number, "%s", message.c_str());
      return TOTE_FATAL;
    }
    if (st.input_end) return 0;
    if (st.stop) return TOTE_FATAL;
    if (st.on_caller) {
      hold.unlock();
      top_up(st);
      hold.lock();
      continue;
    }
    st.changed.notify_all();
    st.changed.wait(hold);
  }
  st.worker_block = std::move(st.input.front());
  st.input.pop_front();
  st.input_bytes -= st.worker_block.size();
  hold.unlock();
  st.changed.notify_all();
  *block = st.worker_block.data();
  return static_cast<ssize_t>(st.worker_block.size());
}

/* One read of the filter, its result queued.  False once it ended. */
bool run_filter_once(decode_ahead &st) {
  const void *block = nullptr;
  const ssize_t got = st.inner.read(&st.inner, &block);
  std::unique_lock<std::mutex> hold(st.lock);
  if (got <= 0) {
    st.done = true;
    st.final_status = got;
    if (got < 0) {
      st.final_errno = st.shadow.error_number;
      st.final_has_message = st.shadow.error != nullptr;
      if (st.final_has_message) st.final_message = st.shadow.error;
    }
    hold.unlock();
    st.changed.notify_all();
    return false;
  }
  bytes b = st.take_spare();
  hold.unlock();
  const auto *p = static_cast<const unsigned char *>(block);
  b.assign(p, p + got);
  hold.lock();
  if (!st.on_caller)
    st.changed.wait(hold, [&] { return st.stop || st.output_bytes < kOutputLimit; });
  if (st.stop) return false;
  st.output_bytes += b.size();
  st.output.push_back(std::move(b));
  hold.unlock();
  st.changed.notify_all();
  return true;
}

void worker_main(decode_ahead *st) {
  try {
    while (run_filter_once(*st)) {
    }
  } catch (...) {
    /* Memory ran out on the worker: the stream fails there, as a failed
     * allocation in the filter would make it. */
    std::lock_guard<std::mutex> hold(st->lock);
    st->done = true;
    st->final_status = TOTE_FATAL;
    st->final_errno = ENOMEM;
    st->final_has_message = true;
    st->final_message = "Out of memory";
  }
  st->changed.notify_all();
}

/* ---- The stage the chain sees --------------------------------------------- */

ssize_t ahead_read(tote_read_filter *self, const void **block) {
  decode_ahead &st = *__tote_read_state<decode_ahead>(self->state);
  *block = nullptr;
  if (!st.started) {
    st.started = true;
    try {
      st.worker = std::thread(worker_main, &st);
    } catch (...) {
      st.on_caller = true;
    }
  }
  std::unique_lock<std::mutex> hold(st.lock);
  st.give_spare(std::move(st.caller_block));
  for (;;) {
    if (!st.output.empty()) {
      st.caller_block = std::move(st.output.front());
      st.output.pop_front();
      st.output_bytes -= st.caller_block.size();
      const bool feed = input_has_room(st);
      hold.unlock();
      st.changed.notify_all();
      if (feed && !st.on_caller) top_up(st);
      *block = st.caller_block.data();
      return static_cast<ssize_t>(st.caller_block.size());
    }
    if (st.done) {
      /* The worker is leaving: join it now, so that a caller that exits
       * without closing leaves no finished thread behind. */
      hold.unlock();
      if (st.worker.joinable()) st.worker.join();
      const ssize_t status = st.final_status;
      if (status < 0 && st.final_has_message)
        tote_set_error(self->archive, st.final_errno, "%s", st.final_message.c_str());
      else if (status < 0)
        self->archive->error_number = st.final_errno;
      return status;
    }
    if (st.on_caller) {
      hold.unlock();
      run_filter_once(st);
      hold.lock();
      continue;
    }
    if (input_has_room(st)) {
      hold.unlock();
      top_up(st);
      hold.lock();
      continue;
    }
    st.changed.wait(hold);
  }
}

int ahead_close(tote_read_filter *self) {
  decode_ahead &st = *__tote_read_state<decode_ahead>(self->state);
  st.halt();
  /* The worker is gone: the filter's clean-up reports to the real handle. */
  st.inner.archive = self->archive;
  int r = TOTE_OK;
  if (st.inner.close != nullptr) {
    r = st.inner.close(&st.inner);
    st.inner.close = nullptr;
  }
  self->state.reset();
  return r;
}

/* Moves the filter into a worker-side stage and puts this stage's read in
 * front of it.  Nothing changes when memory is short. */
void install(tote_read_filter *f) {
  std::unique_ptr<decode_ahead> st;
  try {
    st = std::make_unique<decode_ahead>();
  } catch (const std::bad_alloc &) {
    return;
  }
  st->shadow.owner = st.get();
  st->shadow.magic = f->archive->magic;
  st->shadow.state = f->archive->state;
  st->outer = f;

  st->proxy.archive = &st->shadow;
  st->proxy.read = proxy_read;
  st->proxy.name = "decode-ahead input";

  tote_read_filter &inner = st->inner;
  inner.bidder = f->bidder;
  inner.upstream = &st->proxy;
  inner.archive = &st->shadow;
  inner.read = f->read;
  inner.skip = nullptr;
  inner.close = f->close;
  inner.state = std::move(f->state);
  inner.name = f->name;
  inner.code = f->code;

  f->read = ahead_read;
  f->skip = nullptr;
  f->close = ahead_close;
  f->state = std::move(st);
}

/* The thread count given for a stage named `name`: the last "threads"
 * option that applies to it, 0 (one per online core) when none does. */
int threads_setting(const std::string &text, const char *name) {
  int setting = 0;
  if (text.empty() || name == nullptr) return setting;
  const char *cursor = text.c_str();
  for (;;) {
    char key[64];
    char value[64];
    const int used = __tote_parse_options(cursor, name, sizeof key, key, sizeof value, value);
    if (used <= 0) break;
    cursor += used;
    if (std::strcmp(key, "threads") == 0) setting = value[0] != '\0' ? std::atoi(value) : 0;
  }
  return setting;
}

bool valid_count(const char *value) {
  if (value[0] == '\0') return false;
  size_t length = 0;
  for (const char *p = value; *p != '\0'; p++, length++)
    if (*p < '0' || *p > '9') return false;
  return length <= 4;
}

}  // namespace

int __tote_read_remember_filter_options(struct tote_read *a, const char *text) {
  if (text == nullptr || *text == '\0') return TOTE_OK;
  /* No stage exists yet: the syntax and every thread count are checked
   * over the names of the stages that take one. */
  for (const char *module : {"gzip", "bzip2", "xz", "lzma", "uu", "rpm", "zstd", "lz4"}) {
    const char *cursor = text;
    for (;;) {
      char key[64];
      char value[64];
      const int used = __tote_parse_options(cursor, module, sizeof key, key, sizeof value, value);
      if (used == 0) break;
      if (used < 0) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Illegal format options.");
        return TOTE_WARN;
      }
      cursor += used;
      if (std::strcmp(key, "threads") == 0 && !valid_count(value)) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Illegal value for threads option");
        return TOTE_WARN;
      }
      uint64_t window = 0;
      if (std::strcmp(module, "zstd") == 0 && std::strcmp(key, "max-window") == 0 &&
          !__tote_zstd_window_option(value, &window)) {
        tote_set_error(a, TOTE_ERRNO_MISC, "Illegal value for max-window option");
        return TOTE_WARN;
      }
    }
  }
  if (!a->filter_options.empty()) a->filter_options += ',';
  a->filter_options += text;
  return TOTE_OK;
}

void __tote_read_filter_started(struct tote_read_filter *f) {
  if (f == nullptr || f->archive == nullptr || f->read == nullptr) return;
  tote_read *a = f->archive;
  const std::string &text = a->filter_options;

  /* Options given before open reach the stage's bidder now. */
  if (!text.empty() && f->bidder != nullptr && f->bidder->options != nullptr && f->name != nullptr) {
    const char *cursor = text.c_str();
    for (;;) {
      char key[64];
      char value[64];
      const int used = __tote_parse_options(cursor, f->name, sizeof key, key, sizeof value, value);
      if (used <= 0) break;
      cursor += used;
      if (std::strcmp(key, "threads") == 0) continue;
      f->bidder->options(f->bidder, key, value[0] != '\0' ? value : nullptr);
    }
  }

  const unsigned threads = __tote_decoder_threads(threads_setting(text, f->name));
  bool ahead = threads > 1;
  if (auto *takes = dynamic_cast<tote_read_filter_threads *>(f->state.get()))
    ahead = takes->set_threads(f, threads) && ahead;
  else if (!f->state)
    ahead = false;  /* a stage not on the private-state idiom is left alone */
  if (ahead) install(f);
}

// Test-only readers and filters registered through the read core's
// internal interfaces, and client callbacks that hand out input in blocks
// of a chosen size while counting what the core asks of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "read/tote_read_private.h"

namespace read_test {

// ---- Client source with fixed-size blocks and call counters -------------
struct BlockSource {
  std::string data;
  size_t block_size = 300;
  size_t position = 0;
  bool with_skipper = false;
  int64_t skip_result_override = 0;  // non-zero: the skipper returns this
  int read_calls = 0;
  int skip_calls = 0;
  std::vector<int64_t> skip_requests;
  int close_calls = 0;
  int close_result = TOTE_OK;
  std::string block;  // copy handed out, so stale pointers are caught by ASan

  static ssize_t read(struct tote *, void *client, const void **out) {
    auto *self = static_cast<BlockSource *>(client);
    self->read_calls++;
    size_t n = std::min(self->block_size, self->data.size() - self->position);
    self->block.assign(self->data, self->position, n);
    self->position += n;
    *out = self->block.data();
    return static_cast<ssize_t>(n);
  }
  static int64_t skip(struct tote *, void *client, int64_t request) {
    auto *self = static_cast<BlockSource *>(client);
    self->skip_calls++;
    self->skip_requests.push_back(request);
    if (self->skip_result_override != 0) return self->skip_result_override;
    size_t left = self->data.size() - self->position;
    size_t n = static_cast<uint64_t>(request) < left ? static_cast<size_t>(request) : left;
    self->position += n;
    return static_cast<int64_t>(n);
  }
  static int close(struct tote *, void *client) {
    auto *self = static_cast<BlockSource *>(client);
    self->close_calls++;
    return self->close_result;
  }

  int open(struct tote *a) {
    return tote_read_open2(a, this, nullptr, read, with_skipper ? skip : nullptr, close);
  }
};

// The handle owns a format's record; the test formats live in the test,
// so the handle gets a record that points at one.
struct FormatRef final : tote_read_private_data {
  explicit FormatRef(void *target) : target(target) {}
  void *target;
};
inline std::unique_ptr<tote_read_private_data> format_ref(void *target) {
  return std::make_unique<FormatRef>(target);
}
template <class Format>
Format *format_of(tote_read *a) {
  return static_cast<Format *>(__tote_read_state<FormatRef>(a->format->state)->target);
}

// ---- "REC:" format: records of "REC:" + 8 hex digits of length + data ---
// Reads through the read-ahead buffer like a real format.
struct RecordFormat {
  int bid_value = 50;
  bool use_own_skip = true;
  int own_skip_result = 0;  // non-zero: read_data_skip returns this
  int64_t remaining = 0;
  int64_t offset = 0;
  int cleanup_calls = 0;
  std::vector<std::pair<std::string, std::string>> options_seen;

  static RecordFormat *self(tote_read *a) { return format_of<RecordFormat>(a); }

  static int bid(tote_read *a) {
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 4, &avail);
    if (p == nullptr) return -1;
    return std::memcmp(p, "REC:", 4) == 0 ? self(a)->bid_value : -1;
  }
  static int options(tote_read *a, const char *key, const char *value) {
    self(a)->options_seen.emplace_back(key, value != nullptr ? value : "(null)");
    return TOTE_OK;
  }
  static int read_header(tote_read *a, tote_entry *entry) {
    ssize_t avail = 0;
    const char *p = static_cast<const char *>(__tote_read_ahead(a, 12, &avail));
    if (p == nullptr) {
      if (avail == 0) return TOTE_EOF;
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated record header");
      return TOTE_FATAL;
    }
    if (std::memcmp(p, "REC:", 4) != 0) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Bad record header");
      return TOTE_FATAL;
    }
    std::string length(p + 4, 8);
    __tote_read_consume(a, 12);
    int64_t size = std::stoll(length, nullptr, 16);
    self(a)->remaining = size;
    self(a)->offset = 0;
    tote_entry_set_size(entry, size);
    tote_entry_set_filetype(entry, AE_IFREG);
    tote_entry_copy_pathname(entry, "record");
    return TOTE_OK;
  }
  static int read_data(tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
    RecordFormat *f = self(a);
    if (f->remaining == 0) {
      *buffer = nullptr;
      *size = 0;
      *offset = f->offset;
      return TOTE_EOF;
    }
    ssize_t avail = 0;
    const void *p = __tote_read_ahead(a, 1, &avail);
    if (p == nullptr) {
      tote_set_error(a, TOTE_ERRNO_FILE_FORMAT, "Truncated record data");
      return TOTE_FATAL;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(avail, f->remaining));
    *buffer = p;
    *size = n;
    *offset = f->offset;
    __tote_read_consume(a, static_cast<int64_t>(n));
    f->remaining -= static_cast<int64_t>(n);
    f->offset += static_cast<int64_t>(n);
    return TOTE_OK;
  }
  static int read_data_skip(tote_read *a) {
    RecordFormat *f = self(a);
    if (f->own_skip_result != 0) return f->own_skip_result;
    int64_t r = __tote_read_skip(a, f->remaining);
    f->remaining = 0;
    return r < 0 ? TOTE_FATAL : TOTE_OK;
  }
  static int cleanup(tote_read *a) {
    self(a)->cleanup_calls++;
    return TOTE_OK;
  }

  int register_on(struct tote *t, const char *name = "rec") {
    return __tote_read_register_format(static_cast<tote_read *>(t), format_ref(this), name, bid,
                                       options, read_header, read_data,
                                       use_own_skip ? read_data_skip : nullptr, cleanup);
  }
};

// ---- Scripted format: entries made of prepared blocks -------------------
// Each block carries its offset and the status returned with it.
struct ScriptBlock {
  int64_t offset;
  std::string bytes;
  int status = TOTE_OK;
};
struct ScriptEntry {
  int64_t size;
  std::vector<ScriptBlock> blocks;
};

struct ScriptFormat {
  int bid_value = 10;
  std::vector<ScriptEntry> entries;
  size_t next_entry = 0;
  size_t next_block = 0;
  ScriptEntry *current = nullptr;
  int cleanup_calls = 0;

  static ScriptFormat *self(tote_read *a) { return format_of<ScriptFormat>(a); }
  static int bid(tote_read *a) { return self(a)->bid_value; }
  static int read_header(tote_read *a, tote_entry *entry) {
    ScriptFormat *f = self(a);
    if (f->next_entry >= f->entries.size()) return TOTE_EOF;
    f->current = &f->entries[f->next_entry++];
    f->next_block = 0;
    tote_entry_set_size(entry, f->current->size);
    tote_entry_set_filetype(entry, AE_IFREG);
    return TOTE_OK;
  }
  static int read_data(tote_read *a, const void **buffer, size_t *size, int64_t *offset) {
    ScriptFormat *f = self(a);
    if (f->next_block >= f->current->blocks.size()) {
      *buffer = nullptr;
      *size = 0;
      *offset = f->current->size;
      return TOTE_EOF;
    }
    ScriptBlock &b = f->current->blocks[f->next_block++];
    if (b.status != TOTE_OK) {
      tote_set_error(a, TOTE_ERRNO_MISC, "scripted failure");
      return b.status;
    }
    *buffer = b.bytes.data();
    *size = b.bytes.size();
    *offset = b.offset;
    return TOTE_OK;
  }
  static int cleanup(tote_read *a) {
    self(a)->cleanup_calls++;
    return TOTE_OK;
  }
  int register_on(struct tote *t, const char *name = "script") {
    return __tote_read_register_format(static_cast<tote_read *>(t), format_ref(this), name, bid,
                                       nullptr, read_header, read_data, nullptr, cleanup);
  }
};

// ---- "XF:" filter: strips a 3-byte prefix from its upstream ------------
// Its blocks point straight into the upstream stage's blocks, which must
// stay valid after the consume.
struct PrefixFilter {
  const char *name = "xf";
  int bid_value = 24;
  int init_calls = 0;
  int close_calls = 0;
  int free_calls = 0;

  struct Stage {
    PrefixFilter *owner;
    bool prefix_done = false;
  };
  std::vector<std::unique_ptr<Stage>> stages;

  // The handle owns these records; they point back at the test's objects.
  struct BidderRef : tote_read_private_data {
    explicit BidderRef(PrefixFilter *s) : self(s) {}
    PrefixFilter *self;
  };
  struct StageRef : tote_read_private_data {
    explicit StageRef(Stage *s) : stage(s) {}
    Stage *stage;
  };
  static PrefixFilter *owner_of(tote_read_filter_bidder *bidder) {
    return __tote_read_state<BidderRef>(bidder->state)->self;
  }
  static Stage *stage_of(tote_read_filter *f) { return __tote_read_state<StageRef>(f->state)->stage; }

  static int bid(tote_read_filter_bidder *bidder, tote_read_filter *upstream) {
    PrefixFilter *self = owner_of(bidder);
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(upstream, 3, &avail);
    if (p == nullptr || std::memcmp(p, "XF:", 3) != 0) return 0;
    return self->bid_value;
  }
  static ssize_t read(tote_read_filter *f, const void **block) {
    Stage *stage = stage_of(f);
    if (!stage->prefix_done) {
      if (__tote_read_filter_skip(f->upstream, 3) != 3) return TOTE_FATAL;
      stage->prefix_done = true;
    }
    ssize_t avail = 0;
    const void *p = __tote_read_filter_ahead(f->upstream, 1, &avail);
    if (p == nullptr) return avail < 0 ? TOTE_FATAL : 0;
    __tote_read_filter_consume(f->upstream, avail);
    *block = p;
    return avail;
  }
  static int close(tote_read_filter *f) {
    stage_of(f)->owner->close_calls++;
    return TOTE_OK;
  }
  static int init(tote_read_filter *f) {
    PrefixFilter *self = owner_of(f->bidder);
    self->init_calls++;
    self->stages.push_back(std::make_unique<Stage>(Stage{self}));
    f->state = std::make_unique<StageRef>(self->stages.back().get());
    f->read = read;
    f->close = close;
    f->name = self->name;
    f->code = 99;
    return TOTE_OK;
  }
  static int free_bidder(tote_read_filter_bidder *bidder) {
    owner_of(bidder)->free_calls++;
    return TOTE_OK;
  }

  void register_on(struct tote *t) {
    tote_read_filter_bidder *bidder = __tote_read_get_bidder(static_cast<tote_read *>(t));
    bidder->state = std::make_unique<BidderRef>(this);
    bidder->bid = bid;
    bidder->init = init;
    bidder->free = free_bidder;
  }
};

inline std::string record(const std::string &payload) {
  char head[16];
  std::snprintf(head, sizeof head, "REC:%08zx", payload.size());
  return head + payload;
}

// Deterministic pattern so that any misplaced byte shows.
inline std::string pattern(size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline tote_read *R(struct tote *a) { return static_cast<tote_read *>(a); }

}  // namespace read_test

/*
 * Decode-ahead for decompression stages and the thread-count setting of
 * the read side.
 *
 * Every stage made by filter bidding passes through
 * __tote_read_filter_started once its init succeeded: the stage learns
 * its thread count (option "threads", module-less or prefixed with the
 * stage's name, given before open; 0, the default, is one per online
 * core) and, unless the count is 1 or the stage declines, its read runs
 * on a worker thread that decodes ahead into a bounded queue.  The
 * worker never calls into the stages below: the caller's thread copies
 * their blocks into a bounded input queue, so every client callback
 * stays on the caller's thread.
 */
#ifndef TOTE_READ_FILTER_AHEAD_H_INCLUDED
#define TOTE_READ_FILTER_AHEAD_H_INCLUDED

#include "read/tote_read_private.h"

/* A stage state that takes the thread count (optional: stages without it
 * are simply run ahead on a worker when the count is above 1). */
struct tote_read_filter_threads {
  virtual ~tote_read_filter_threads() = default;
  /* Called once, after init and before the first read, with the count
   * (>= 1).  Returns false when the stage must not run on a worker. */
  virtual bool set_threads(struct tote_read_filter *, unsigned threads) = 0;
};

/* Remembers filter options given before open (no stage exists yet), to
 * be applied to each stage as bidding makes it.  TOTE_OK, or TOTE_WARN
 * with an error on a syntax error or an unusable thread count. */
int __tote_read_remember_filter_options(struct tote_read *, const char *text);

/* The hook for a stage that bidding just made (init succeeded). */
void __tote_read_filter_started(struct tote_read_filter *);

#endif

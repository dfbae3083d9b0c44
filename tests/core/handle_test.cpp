// The handle head: error record, accessors, versions, the state guard and
// the generic operations dispatched through a kind's operation table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/tote_private.h"

namespace {

// A bare handle head of a given kind, released at scope exit.
struct Handle : tote {
  // Only the kind and the state are set, the two fields the guard tests vary; a test that needs a
  // table, a format or counters fills them in itself.
  explicit Handle(uint32_t kind = TOTE_READ_MAGIC, uint32_t initial = TOTE_STATE_NEW) {
    magic = kind;
    state = initial;
  }
  // Frees the message buffer and nothing else. No finish operation runs, so a handle on the stack
  // never goes through its table on the way out.
  ~Handle() { __tote_string_free(&error_string); }
};

TEST(ErrorRecord, EmptyTextAndAccumulation) {
  Handle a;
  EXPECT_STREQ(tote_error_string(&a), "(Empty error message)");
  EXPECT_EQ(tote_errno(&a), 0);

  tote_set_error(&a, ENOENT, "first %s", "one");
  EXPECT_STREQ(tote_error_string(&a), "first one");
  // Without a clear in between, the new text is appended to the old one, while the number is
  // replaced.
  tote_set_error(&a, TOTE_ERRNO_FILE_FORMAT, "; second %d", 2);
  EXPECT_STREQ(tote_error_string(&a), "first one; second 2");
  EXPECT_EQ(tote_errno(&a), EILSEQ);

  tote_clear_error(&a);
  EXPECT_STREQ(tote_error_string(&a), "(Empty error message)");
  EXPECT_EQ(tote_errno(&a), EILSEQ);  // the number survives a clear

  tote_set_error(&a, TOTE_ERRNO_MISC, "after clear");
  EXPECT_STREQ(tote_error_string(&a), "after clear");

  // No format: the number is stored, the text is dropped.
  tote_set_error(&a, EIO, nullptr);
  EXPECT_EQ(tote_errno(&a), EIO);
  EXPECT_STREQ(tote_error_string(&a), "(Empty error message)");

  // An empty message also reads as the empty-error text.
  tote_clear_error(&a);
  tote_set_error(&a, EIO, "%s", "");
  EXPECT_STREQ(tote_error_string(&a), "(Empty error message)");
}

TEST(ErrorRecord, NamesFromOutsideAreNeverFormats) {
  Handle a;
  // Passed as the argument of %s, the name keeps its percent signs as plain text. Used as the
  // format itself, its conversions would look for arguments that were not passed.
  const char *hostile = "name%s%n%d";
  tote_set_error(&a, EINVAL, "Bad name: %s", hostile);
  EXPECT_STREQ(tote_error_string(&a), "Bad name: name%s%n%d");
}

TEST(ErrorRecord, CopyReplacesDestinationText) {
  Handle src, dst(TOTE_WRITE_MAGIC);
  tote_set_error(&dst, EPERM, "old text");
  tote_set_error(&src, ENOSPC, "disk %s", "full");
  tote_copy_error(&dst, &src);
  EXPECT_EQ(tote_errno(&dst), ENOSPC);
  EXPECT_STREQ(tote_error_string(&dst), "disk full");
  EXPECT_NE(tote_error_string(&dst), tote_error_string(&src));  // its own copy

  tote_clear_error(&src);
  // With no text in the source, the copy must also remove "disk full" from the destination rather
  // than leave it standing.
  tote_copy_error(&dst, &src);
  EXPECT_STREQ(tote_error_string(&dst), "(Empty error message)");

  src.error = "constant text";  // a handle may point at a constant message
  tote_copy_error(&dst, &src);
  EXPECT_STREQ(tote_error_string(&dst), "constant text");
  // Source and destination are the same handle here; a copy that cleared the destination first
  // would lose the text it is about to read.
  tote_copy_error(&dst, &dst);
  EXPECT_STREQ(tote_error_string(&dst), "constant text");
}

TEST(Accessors, ReturnFieldsAndVersions) {
  Handle a;
  a.format_code = TOTE_FORMAT_TAR_USTAR;
  a.format_name = "POSIX ustar format";
  a.compression_code = TOTE_COMPRESSION_GZIP;
  a.compression_name = "gzip";
  a.raw_position = 1234;
  // A value beyond 32 bits shows that the position is not truncated on its way out.
  a.file_position = int64_t{1} << 40;
  a.file_count = 7;
  EXPECT_EQ(tote_format(&a), 0x30001);
  // The mask strips the variant, so the ustar code 0x30001 reduces to the tar family.
  EXPECT_EQ(tote_format(&a) & TOTE_FORMAT_BASE_MASK, TOTE_FORMAT_TAR);
  EXPECT_STREQ(tote_format_name(&a), "POSIX ustar format");
  EXPECT_EQ(tote_compression(&a), 1);
  EXPECT_STREQ(tote_compression_name(&a), "gzip");
  EXPECT_EQ(tote_position_compressed(&a), 1234);
  EXPECT_EQ(tote_position_uncompressed(&a), int64_t{1} << 40);
  EXPECT_EQ(tote_file_count(&a), 7);

  EXPECT_EQ(tote_version_number(), 2008004);
  EXPECT_EQ(tote_version_stamp(), 2008004);
  EXPECT_STREQ(tote_version_string(), "libtote 2.8.4");
  EXPECT_STREQ(tote_version(), "libtote 2.8.4");
  EXPECT_EQ(tote_api_version(), 2);
  EXPECT_EQ(tote_api_feature(), 8);
  EXPECT_EQ(__tote_worse(TOTE_WARN, TOTE_FAILED), TOTE_FAILED);
  // End of file ranks as milder than success, so combining the two gives TOTE_OK.
  EXPECT_EQ(__tote_worse(TOTE_OK, TOTE_EOF), TOTE_OK);
}

// An accepted kind and state returns without a word and leaves the handle
// as it was: the child reaches its own exit 0 with nothing on stderr.
TEST(GuardDeathTest, AcceptsMatchingKindAndState) {
  // The block runs in a child process, and the pattern "^$" demands empty stderr. std::_Exit skips
  // destructors and exit handlers, so the status comes straight from these checks: 1 means the
  // guard altered the handle.
  EXPECT_EXIT(
      {
        Handle a(TOTE_READ_MAGIC, TOTE_STATE_DATA);
        __tote_check_magic(&a, TOTE_READ_MAGIC, TOTE_STATE_HEADER | TOTE_STATE_DATA, "f");
        __tote_check_magic(&a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "f");
        if (a.magic != TOTE_READ_MAGIC || a.state != TOTE_STATE_DATA) std::_Exit(1);
        a.state = TOTE_STATE_FATAL;
        __tote_check_magic(&a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "f");
        std::_Exit(a.state == TOTE_STATE_FATAL ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(GuardDeathTest, WrongKindOrFreedHandle) {
  Handle a(TOTE_WRITE_MAGIC);
  // TOTE_STATE_ANY accepts the state, so the wrong kind is the only reason left to stop.
  EXPECT_DEATH(__tote_check_magic(&a, TOTE_READ_MAGIC, TOTE_STATE_ANY, "tote_read_next_header"),
               "^INTERNAL ERROR: Function tote_read_next_header invoked with invalid struct "
               "tote structure\\.\n");
  a.magic = 0;  // what finish leaves behind
  EXPECT_DEATH(__tote_check_magic(&a, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_header"),
               "Function tote_write_header invoked with invalid struct tote structure");
  EXPECT_DEATH(__tote_check_magic(nullptr, TOTE_WRITE_MAGIC, TOTE_STATE_ANY, "tote_write_data"),
               "Function tote_write_data invoked with invalid struct tote structure");
}

TEST(GuardDeathTest, StateOutsideMaskNamesBothSides) {
  struct Case {
    uint32_t state;
    unsigned mask;
    const char *expected;
  };
  const Case cases[] = {
      {TOTE_STATE_HEADER, TOTE_STATE_DATA,
       "^INTERNAL ERROR: Function 'tote_read_data' invoked with archive structure in state "
       "'header', should be in state 'data'\n"},
      {TOTE_STATE_NEW, 0x6, "in state 'new', should be in state 'header/data'\n"},
      {TOTE_STATE_CLOSED, TOTE_STATE_NEW | TOTE_STATE_EOF | TOTE_STATE_FATAL,
       "in state 'closed', should be in state 'new/eof/fatal'\n"},
      {TOTE_STATE_EOF, 0x8 | 0x40, "in state 'eof', should be in state '\\?\\?/\\?\\?'\n"},
      {0x8, TOTE_STATE_NEW, "in state '\\?\\?', should be in state 'new'\n"},
  };
  for (const Case &c : cases) {
    Handle a(TOTE_READ_MAGIC, c.state);
    EXPECT_DEATH(__tote_check_magic(&a, TOTE_READ_MAGIC, c.mask, "tote_read_data"), c.expected);
  }
}

// A kind that fills only some slots, recording what was called.
int g_calls = 0;
// Each kind of call adds its own power of ten, so the total tells which operations ran and how
// often. Returning file_count lets the test see the count as it stood during the call.
int fake_close(tote *a) { g_calls += 1; return a->file_count; }
int fake_finish(tote *) { g_calls += 10; return TOTE_WARN; }
int fake_header(tote *a, tote_entry *) { g_calls += 100; return a->file_count; }
ssize_t fake_data(tote *, const void *, size_t size) { return static_cast<ssize_t>(size); }

// The two null slots belong to finishing an entry and writing a data block, the operations that
// the missing-slot test calls.
const tote_vtable partial_ops = {fake_close, fake_finish, fake_header, nullptr, fake_data, nullptr};

TEST(Dispatch, CallsTheKindsOperations) {
  Handle a(TOTE_WRITE_MAGIC);
  a.vtable = &partial_ops;
  g_calls = 0;
  EXPECT_EQ(tote_write_header(&a, nullptr), 1);  // count is raised before the call
  EXPECT_EQ(tote_write_header(&a, nullptr), 2);
  EXPECT_EQ(tote_file_count(&a), 2);
  EXPECT_EQ(tote_read_close(&a), 2);  // either close name reaches the close slot
  EXPECT_EQ(tote_write_close(&a), 2);
  EXPECT_EQ(tote_write_data(&a, "abc", 3), 3);
  // fake_finish releases nothing, so finishing the same handle twice is harmless here; a real
  // finish ends the life of its handle.
  EXPECT_EQ(tote_read_finish(&a), TOTE_WARN);
  EXPECT_EQ(tote_write_finish(&a), TOTE_WARN);
  // Two headers give 200, two finishes 20 and two closes 2; fake_data does not count itself.
  EXPECT_EQ(g_calls, 222);
  // A null handle has no table to dispatch through, so finish must return before looking for one.
  EXPECT_EQ(tote_read_finish(nullptr), TOTE_OK);
  EXPECT_EQ(tote_write_finish(nullptr), TOTE_OK);
}

TEST(DispatchDeathTest, MissingSlotIsDiagnosedNotCalled) {
  Handle a(TOTE_WRITE_MAGIC);
  a.vtable = &partial_ops;
  EXPECT_DEATH(tote_write_finish_entry(&a), "^INTERNAL ERROR: Function 'tote_write_finish_entry'");
  EXPECT_DEATH(tote_write_data_block(&a, "x", 1, 0),
               "^INTERNAL ERROR: Function 'tote_write_data_block'");
  Handle bare(TOTE_READ_MAGIC);  // no table at all
  // Without a table the handle counts as invalid although its kind is a real one; an empty slot in
  // an existing table gives the other message, with the function name in quotes.
  EXPECT_DEATH(tote_read_close(&bare),
               "^INTERNAL ERROR: Function tote_read_close invoked with invalid struct tote");
}

TEST(ErrxDeathTest, PrintsAndExitsWithStatus) {
  // The %s must come out unchanged, which shows that the message is printed as plain text and not
  // used as a format.
  EXPECT_EXIT(__tote_errx(3, "Impossible %s state"), ::testing::ExitedWithCode(3),
              "^Fatal Internal Error in libtote: Impossible %s state\n$");
}

}  // namespace

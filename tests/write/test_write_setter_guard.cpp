// The C boundary of the writing calls.  Every format setter checks that it
// was given a writing handle before it touches the handle's format slot: a
// read handle (or a freed one) aborts with the guard's diagnostic naming
// the call, instead of writing over memory that belongs to another kind of
// handle.  An exception inside a call never leaves it: the call fails with
// TOTE_FATAL, ENOMEM and "Out of memory", and the handle is unusable.
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "tote.h"
#include "tote_entry.h"

namespace {

struct Setter {
  const char* name;
  int (*call)(tote*);
};

int by_code(tote* a) { return tote_write_set_format(a, TOTE_FORMAT_TAR_USTAR); }
int by_name(tote* a) { return tote_write_set_format_by_name(a, "ustar"); }

const Setter kSetters[] = {
    {"tote_write_set_format_ustar", tote_write_set_format_ustar},
    {"tote_write_set_format_pax", tote_write_set_format_pax},
    {"tote_write_set_format_pax_restricted", tote_write_set_format_pax_restricted},
    {"tote_write_set_format_cpio", tote_write_set_format_cpio},
    {"tote_write_set_format_cpio_newc", tote_write_set_format_cpio_newc},
    {"tote_write_set_format_shar", tote_write_set_format_shar},
    {"tote_write_set_format_shar_dump", tote_write_set_format_shar_dump},
    {"tote_write_set_format_mtree", tote_write_set_format_mtree},
    {"tote_write_set_format_zip", tote_write_set_format_zip},
    {"tote_write_set_format_ar_bsd", tote_write_set_format_ar_bsd},
    {"tote_write_set_format_ar_svr4", tote_write_set_format_ar_svr4},
    {"tote_write_set_format", by_code},
    {"tote_write_set_format_by_name", by_name},
};

TEST(SetterGuardDeathTest, FormatSettersRefuseOtherKindsOfHandle) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tote* reader = tote_read_new();
  ASSERT_NE(nullptr, reader);
  tote* disk = tote_write_disk_new();
  ASSERT_NE(nullptr, disk);
  for (const Setter& s : kSetters) {
    SCOPED_TRACE(s.name);
    const std::string expected = std::string("^INTERNAL ERROR: Function ") + s.name +
                                 " invoked with invalid struct tote structure";
    EXPECT_DEATH(s.call(reader), expected);
    EXPECT_DEATH(s.call(disk), expected);
  }
  tote_read_finish(reader);
  tote_write_finish(disk);
}

// Any state of a writing handle is accepted: open, closed, fatal.
TEST(SetterGuard, AnyStateOfAWritingHandleIsAccepted) {
  for (const Setter& s : kSetters) {
    SCOPED_TRACE(s.name);
    tote* a = tote_write_new();
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(TOTE_OK, s.call(a));
    char buffer[16];
    size_t used = 0;
    ASSERT_EQ(TOTE_OK, tote_write_open_memory(a, buffer, sizeof buffer, &used));
    EXPECT_EQ(TOTE_OK, s.call(a));
    tote_write_close(a);  // may fail: the buffer is too small for most
    EXPECT_EQ(TOTE_OK, s.call(a));
    tote_write_finish(a);
  }
}

// A C++ client's callback is the one place outside the library where an
// exception can start inside a call: it stops at the boundary.
ssize_t throwing_writer(tote*, void*, const void*, size_t) {
  throw std::length_error("client writer");
}
int throwing_opener(tote*, void*) { throw std::length_error("client opener"); }

TEST(CallBoundary, ExceptionInsideACallBecomesFatalOutOfMemory) {
  {
    tote* a = tote_write_new();
    ASSERT_EQ(TOTE_OK, tote_write_set_format_ustar(a));
    ASSERT_EQ(TOTE_OK, tote_write_set_bytes_per_block(a, 10240));
    ASSERT_EQ(TOTE_OK, tote_write_open(a, nullptr, nullptr, throwing_writer, nullptr));
    tote_entry* e = tote_entry_new();
    tote_entry_copy_pathname(e, "f");
    tote_entry_set_filetype(e, AE_IFREG);
    tote_entry_set_size(e, 30000);
    // The header fits the block buffer; the data overflows it to the client.
    ASSERT_EQ(TOTE_OK, tote_write_header(a, e));
    std::string data(30000, 'x');
    EXPECT_EQ(TOTE_FATAL, tote_write_data(a, data.data(), data.size()));
    EXPECT_EQ(ENOMEM, tote_errno(a));
    EXPECT_STREQ("Out of memory", tote_error_string(a));
    EXPECT_EQ(TOTE_FATAL, tote_write_header(a, e));  // unusable from here
    // Closing meets the throwing writer again, and still releases the
    // stage; free releases the handle (the sanitizer build sees a leak).
    EXPECT_EQ(TOTE_FATAL, tote_write_close(a));
    EXPECT_EQ(TOTE_OK, tote_write_finish(a));
    tote_entry_free(e);
  }
  {
    tote* a = tote_write_new();
    ASSERT_EQ(TOTE_OK, tote_write_set_format_pax(a));
    EXPECT_EQ(TOTE_FATAL, tote_write_open(a, nullptr, throwing_opener, throwing_writer, nullptr));
    EXPECT_EQ(ENOMEM, tote_errno(a));
    EXPECT_STREQ("Out of memory", tote_error_string(a));
    tote_write_finish(a);
  }
}

}  // namespace

// Read core: filter and format bidding, the read-ahead buffer across
// block boundaries, exact and lenient skips, header and data calls,
// option strings, and what close and finish release.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "read_test_helpers.h"
#include "tote.h"
#include "tote_entry.h"

using namespace read_test;

namespace {

// The handle, and the test readers, filters and sources it calls back
// into, which must outlive its finish.
struct Handle {
  struct tote *a = tote_read_new();
  std::vector<std::shared_ptr<void>> helpers;
  ~Handle() {
    if (a != nullptr) tote_read_finish(a);
  }
  tote_read *r() const { return R(a); }
  template <class T>
  T &make() {
    auto helper = std::make_shared<T>();
    helpers.push_back(helper);
    return *helper;
  }
  // A script format serving `entries` over an empty source, opened, with
  // its first header read into *entry.
  void open_script(std::vector<ScriptEntry> entries, struct tote_entry **entry) {
    auto &script = make<ScriptFormat>();
    script.entries = std::move(entries);
    script.register_on(a);
    auto &src = make<BlockSource>();
    ASSERT_EQ(src.open(a), TOTE_OK);
    ASSERT_EQ(tote_read_next_header(a, entry), TOTE_OK);
  }
};

// ---- Filter bidding --------------------------------------------------------

TEST(ReadFilterBidding, EmptyInputHasNoFilterAndReadsAsEmptyArchive) {
  Handle h;
  auto &xf = h.make<PrefixFilter>();
  xf.register_on(h.a);
  ASSERT_EQ(tote_read_support_format_all(h.a), TOTE_OK);
  auto &src = h.make<BlockSource>();
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  EXPECT_STREQ(tote_compression_name(h.a), "none");
  EXPECT_EQ(tote_compression(h.a), TOTE_COMPRESSION_NONE);
  struct tote_entry *entry = nullptr;
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_EOF);
  EXPECT_EQ(entry, h.r()->entry);
  EXPECT_EQ(tote_format(h.a), TOTE_FORMAT_EMPTY);
  EXPECT_STREQ(tote_format_name(h.a), "Empty file");
}

TEST(ReadFilterBidding, StagesStackWhileABidderRecognisesTheTop) {
  Handle h;
  auto &xf = h.make<PrefixFilter>();
  xf.register_on(h.a);
  auto &rec = h.make<RecordFormat>();
  rec.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = "XF:XF:" + record("hello");
  src.block_size = 1;  // every stage must assemble requests from 1-byte blocks
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  EXPECT_EQ(xf.init_calls, 2);
  EXPECT_STREQ(tote_compression_name(h.a), "xf");
  EXPECT_EQ(tote_compression(h.a), 99);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  char buffer[16] = {};
  EXPECT_EQ(tote_read_data(h.a, buffer, sizeof buffer), 5);
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_EOF);
}

TEST(ReadFilterBidding, EqualBidsGoToTheEarlierSlotAndZeroNeverWins) {
  Handle h;
  auto &zero = h.make<PrefixFilter>();
  auto &first = h.make<PrefixFilter>();
  auto &second = h.make<PrefixFilter>();
  zero.name = "zero";
  zero.bid_value = 0;
  first.name = "first";
  second.name = "second";
  zero.register_on(h.a);
  first.register_on(h.a);
  second.register_on(h.a);
  auto &script = h.make<ScriptFormat>();
  script.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = "XF:payload";
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  EXPECT_STREQ(tote_compression_name(h.a), "first");
  EXPECT_EQ(zero.init_calls, 0);
  EXPECT_EQ(second.init_calls, 0);
}

TEST(ReadFilterBidding, ChainOfFiltersIsCapped) {
  Handle h;
  auto &xf = h.make<PrefixFilter>();
  xf.register_on(h.a);
  auto &script = h.make<ScriptFormat>();
  script.register_on(h.a);
  auto &src = h.make<BlockSource>();
  for (int i = 0; i < 40; i++) src.data += "XF:";
  src.data += "end";
  EXPECT_EQ(src.open(h.a), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), TOTE_ERRNO_FILE_FORMAT);
  EXPECT_STREQ(tote_error_string(h.a), "Input requires too many filters for decoding");
  EXPECT_EQ(xf.init_calls, TOTE_READ_MAX_FILTERS);
  EXPECT_EQ(tote_read_close(h.a), TOTE_OK);
  EXPECT_EQ(xf.close_calls, TOTE_READ_MAX_FILTERS);
  EXPECT_EQ(src.close_calls, 1);
}

TEST(ReadFilterBidding, FailingOpenerIsClosedAndReturned) {
  Handle h;
  auto &src = h.make<BlockSource>();
  auto opener = [](struct tote *, void *) { return TOTE_WARN; };
  EXPECT_EQ(tote_read_open2(h.a, &src, opener, BlockSource::read, nullptr, BlockSource::close),
            TOTE_WARN);
  EXPECT_EQ(src.close_calls, 1);
  EXPECT_EQ(src.read_calls, 0);
  EXPECT_EQ(h.r()->state, TOTE_STATE_NEW);
}

// ---- Format bidding --------------------------------------------------------

TEST(ReadFormatBidding, EqualBidsGoToTheFirstRegistered) {
  for (bool record_first : {true, false}) {
    Handle h;
    auto &rec = h.make<RecordFormat>();
    auto &script = h.make<ScriptFormat>();
    rec.bid_value = script.bid_value;
    script.entries = {{7, {{0, "script"}}}};
    std::vector<int> results;
    if (record_first) results.push_back(rec.register_on(h.a));
    results.push_back(script.register_on(h.a));
    if (!record_first) results.push_back(rec.register_on(h.a));
    EXPECT_EQ(results, (std::vector<int>{TOTE_OK, TOTE_OK}));
    EXPECT_EQ(script.register_on(h.a, "again"), TOTE_WARN);  // same bid function
    auto &src = h.make<BlockSource>();
    src.data = record("r");
    ASSERT_EQ(src.open(h.a), TOTE_OK);
    struct tote_entry *entry;
    ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
    EXPECT_EQ(tote_entry_size(entry), record_first ? 1 : 7);
  }
}

TEST(ReadFormatBidding, HigherLaterBidWins) {
  Handle h;
  auto &low = h.make<RecordFormat>();
  low.bid_value = 5;
  auto &high = h.make<ScriptFormat>();  // bids 10 on anything
  high.entries = {{0, {}}};
  low.register_on(h.a);
  high.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = record("abc");
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_entry_size(entry), 0);  // the script's entry, not the record
}

TEST(ReadFormatBidding, NoPositiveBidIsUnrecognized) {
  for (int bid : {-1, 0}) {
    Handle h;
    auto &only = h.make<ScriptFormat>();
    only.bid_value = bid;
    only.register_on(h.a);
    auto &src = h.make<BlockSource>();
    src.data = "whatever";
    ASSERT_EQ(src.open(h.a), TOTE_OK);
    struct tote_entry *entry;
    EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_FATAL) << bid;
    EXPECT_EQ(tote_errno(h.a), TOTE_ERRNO_FILE_FORMAT);
    EXPECT_STREQ(tote_error_string(h.a), "Unrecognized archive format");
    EXPECT_EQ(h.r()->state, TOTE_STATE_FATAL);
  }
}

TEST(ReadFormatBidding, EmptyReaderRejectsOneByte) {
  Handle h;
  tote_read_support_format_empty(h.a);
  auto &src = h.make<BlockSource>();
  src.data = "x";
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(h.a), "Unrecognized archive format");
}

// ---- Read-ahead ------------------------------------------------------------

struct AheadFixture : ::testing::Test {
  ScriptFormat script;
  BlockSource src;
  Handle h;
  void open(const std::string &data, size_t block_size) {
    script.register_on(h.a);
    src.data = data;
    src.block_size = block_size;
    ASSERT_EQ(src.open(h.a), TOTE_OK);
  }
  std::string ahead(size_t min, ssize_t *avail_out = nullptr) {
    ssize_t avail = -999;
    const void *p = __tote_read_ahead(h.r(), min, &avail);
    if (avail_out) *avail_out = avail;
    if (p == nullptr) return "<null>";
    return std::string(static_cast<const char *>(p), min);
  }
};

TEST_F(AheadFixture, RequestSpanningBlocksIsAssembled) {
  std::string data = pattern(1000);
  open(data, 300);
  ssize_t avail;
  EXPECT_EQ(ahead(512, &avail), data.substr(0, 512));
  EXPECT_GE(avail, 512);
  EXPECT_EQ(__tote_read_consume(h.r(), 512), 512);
  EXPECT_EQ(ahead(10, &avail), data.substr(512, 10));
  EXPECT_EQ(__tote_read_consume(h.r(), 10), 10);
  EXPECT_EQ(ahead(478, &avail), data.substr(522));
  EXPECT_EQ(avail, 478);
  EXPECT_EQ(h.r()->file_position, 522);
}

TEST_F(AheadFixture, ShortInputReportsWhatRemainsAndKeepsReportingIt) {
  open("abcdefgh", 3);
  ssize_t avail;
  EXPECT_EQ(ahead(20, &avail), "<null>");
  EXPECT_EQ(avail, 8);
  // After end of input the buffered bytes are still seen, so a partial
  // trailing header is not taken for a clean end.
  EXPECT_EQ(ahead(20, &avail), "<null>");
  EXPECT_EQ(avail, 8);
  EXPECT_EQ(ahead(8, &avail), "abcdefgh");
  __tote_read_consume(h.r(), 8);
  EXPECT_EQ(ahead(1, &avail), "<null>");
  EXPECT_EQ(avail, 0);
}

TEST_F(AheadFixture, ZeroByteRequestGivesAValidPointer) {
  open("", 10);
  ssize_t avail = -1;
  EXPECT_NE(__tote_read_ahead(h.r(), 0, &avail), nullptr);
  EXPECT_EQ(avail, 0);
}

TEST_F(AheadFixture, BlockStaysValidAfterConsume) {
  std::string data = pattern(700);
  open(data, 300);
  for (size_t at = 0; at + 64 <= data.size(); at += 64) {
    ssize_t avail;
    const char *p = static_cast<const char *>(__tote_read_ahead(h.r(), 64, &avail));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(__tote_read_consume(h.r(), 64), 64);
    EXPECT_EQ(std::string(p, 64), data.substr(at, 64)) << at;
  }
}

TEST_F(AheadFixture, NegativeOrExcessCountsAreRefused) {
  open("abcdef", 6);
  EXPECT_EQ(__tote_read_consume(h.r(), -1), TOTE_FATAL);
  ssize_t avail;
  EXPECT_EQ(__tote_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, TOTE_FATAL);  // the stage stays failed
  EXPECT_EQ(__tote_read_skip(h.r(), 1), TOTE_FATAL);
}

TEST(ReadAhead, NegativeSkipAndOverConsumeAreRefused) {
  for (int which = 0; which < 3; which++) {
    Handle h;
    auto &script = h.make<ScriptFormat>();
    script.register_on(h.a);
    auto &src = h.make<BlockSource>();
    src.data = "abcdef";
    ASSERT_EQ(src.open(h.a), TOTE_OK);
    ssize_t avail;
    ASSERT_NE(__tote_read_ahead(h.r(), 2, &avail), nullptr);
    int64_t r = which == 0   ? __tote_read_skip(h.r(), -5)
                : which == 1 ? __tote_read_skip_lenient(h.r(), -5)
                             : __tote_read_consume(h.r(), avail + 1);
    EXPECT_EQ(r, TOTE_FATAL) << which;
    EXPECT_EQ(h.r()->file_position, 0);
  }
}

// Random request sizes over many client block sizes reassemble the input.
TEST(ReadAhead, RandomRequestsReassembleTheInput) {
  std::string data = pattern(20000, 7);
  for (size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{300}, size_t{512}, size_t{4096},
                       size_t{65536}}) {
    Handle h;
    auto &script = h.make<ScriptFormat>();
    script.register_on(h.a);
    auto &src = h.make<BlockSource>();
    src.data = data;
    src.block_size = block;
    src.with_skipper = (block % 2) == 0;
    ASSERT_EQ(src.open(h.a), TOTE_OK);
    std::mt19937 rng(static_cast<unsigned>(block));
    std::string out;
    while (out.size() < data.size()) {
      size_t want = std::uniform_int_distribution<size_t>(1, 1500)(rng);
      size_t left = data.size() - out.size();
      int op = std::uniform_int_distribution<int>(0, 3)(rng);
      if (op == 0) {
        int64_t n = __tote_read_skip_lenient(h.r(), static_cast<int64_t>(want));
        ASSERT_EQ(static_cast<size_t>(n), std::min(want, left));
        out.append(data, out.size(), static_cast<size_t>(n));
        continue;
      }
      ssize_t avail;
      const char *p = static_cast<const char *>(__tote_read_ahead(h.r(), want, &avail));
      if (want > left) {
        ASSERT_EQ(p, nullptr);
        ASSERT_EQ(static_cast<size_t>(avail), left);
        want = left;
        p = static_cast<const char *>(__tote_read_ahead(h.r(), want, &avail));
      }
      ASSERT_NE(p, nullptr) << "block " << block << " at " << out.size();
      ASSERT_GE(static_cast<size_t>(avail), want);
      size_t take = std::uniform_int_distribution<size_t>(1, want)(rng);
      out.append(p, take);
      ASSERT_EQ(out, data.substr(0, out.size())) << "block " << block;
      __tote_read_consume(h.r(), static_cast<int64_t>(take));
    }
    EXPECT_EQ(h.r()->file_position, static_cast<int64_t>(data.size()));
    ssize_t avail;
    EXPECT_EQ(__tote_read_ahead(h.r(), 1, &avail), nullptr);
    EXPECT_EQ(avail, 0);
  }
}

// ---- Skips -----------------------------------------------------------------

TEST(ReadSkip, ExactSkipOverTheEndIsTruncation) {
  Handle h;
  auto &script = h.make<ScriptFormat>();
  script.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = std::string(600, 'x');
  src.block_size = 256;
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  EXPECT_EQ(__tote_read_skip(h.r(), 1000), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), TOTE_ERRNO_MISC);
  EXPECT_STREQ(tote_error_string(h.a), "Truncated input file (needed 1000 bytes, only 600 available)");
  EXPECT_EQ(h.r()->file_position, 600);
}

TEST(ReadSkip, SkipperIsPreferredAndCalledOnceMoreWithZero) {
  Handle h;
  auto &script = h.make<ScriptFormat>();
  script.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = std::string(2000000, 'y');
  src.data.replace(1000100, 5, "HELLO");
  src.block_size = 100;
  src.with_skipper = true;
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  ssize_t avail;
  ASSERT_NE(__tote_read_ahead(h.r(), 1, &avail), nullptr);
  int reads_before = src.read_calls;
  EXPECT_EQ(__tote_read_skip(h.r(), 1000100), 1000100);
  EXPECT_EQ(src.skip_calls, 2);
  ASSERT_EQ(src.skip_requests.size(), 2u);
  EXPECT_EQ(src.skip_requests[0], 1000000);  // the first block was already read
  EXPECT_EQ(src.skip_requests[1], 0);
  EXPECT_EQ(src.read_calls, reads_before);
  const char *p = static_cast<const char *>(__tote_read_ahead(h.r(), 5, &avail));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 5), "HELLO");
  EXPECT_EQ(tote_position_compressed(h.a), 1000200);
  EXPECT_EQ(tote_position_uncompressed(h.a), 1000100);
}

TEST(ReadSkip, SkipperFailureStopsTheSkipAndIsPassedOn) {
  Handle h;
  auto &script = h.make<ScriptFormat>();
  script.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = std::string(5000, 'z');
  src.block_size = 100;
  src.with_skipper = true;
  src.skip_result_override = -1;
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  EXPECT_EQ(__tote_read_skip_lenient(h.r(), 3000), -1);
  EXPECT_EQ(src.skip_calls, 1);
  EXPECT_EQ(tote_position_compressed(h.a), 0);
  ssize_t avail;
  EXPECT_EQ(__tote_read_ahead(h.r(), 1, &avail), nullptr);
  EXPECT_EQ(avail, TOTE_FATAL);
}

// ---- Headers and data ------------------------------------------------------

TEST(ReadHeaders, UnreadDataIsSkippedBeforeTheNextHeader) {
  for (size_t block : {size_t{1}, size_t{300}}) {
    for (bool own_skip : {true, false}) {
      Handle h;
      auto &rec = h.make<RecordFormat>();
      rec.use_own_skip = own_skip;
      rec.register_on(h.a);
      auto &src = h.make<BlockSource>();
      src.data = record(pattern(1000)) + record("second") + record("");
      src.block_size = block;
      ASSERT_EQ(src.open(h.a), TOTE_OK);
      struct tote_entry *entry;
      ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
      EXPECT_EQ(tote_read_header_position(h.a), 0);
      char two[2];
      ASSERT_EQ(tote_read_data(h.a, two, 2), 2);
      ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
      EXPECT_EQ(tote_read_header_position(h.a), 1012);
      char buffer[32] = {};
      EXPECT_EQ(tote_read_data(h.a, buffer, sizeof buffer), 6);
      EXPECT_STREQ(buffer, "second");
      EXPECT_EQ(tote_read_data(h.a, buffer, sizeof buffer), 0);
      ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
      EXPECT_EQ(tote_entry_size(entry), 0);
      EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_EOF);
      EXPECT_EQ(tote_file_count(h.a), 4);
      EXPECT_EQ(h.r()->state, TOTE_STATE_EOF);
    }
  }
}

TEST(ReadHeaders, TruncationWhileSkippingIsFatal) {
  Handle h;
  auto &rec = h.make<RecordFormat>();
  rec.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = record(std::string(1000, 'q')).substr(0, 612);
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(h.a), "Truncated input file (needed 1000 bytes, only 600 available)");
  EXPECT_EQ(h.r()->state, TOTE_STATE_FATAL);
}

TEST(ReadHeaders, EndOfInputInsideAnEntryIsPrematureEnd) {
  Handle h;
  auto &rec = h.make<RecordFormat>();
  rec.own_skip_result = TOTE_EOF;
  rec.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = record("abc");
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), EIO);
  EXPECT_STREQ(tote_error_string(h.a), "Premature end-of-file.");
  EXPECT_EQ(h.r()->state, TOTE_STATE_FATAL);
}

TEST(ReadHeaders, PartialTrailingHeaderIsTruncatedNotEnd) {
  Handle h;
  auto &rec = h.make<RecordFormat>();
  rec.register_on(h.a);
  auto &src = h.make<BlockSource>();
  src.data = record("abc") + "REC:00";
  src.block_size = 4;
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  char buffer[8];
  ASSERT_EQ(tote_read_data(h.a, buffer, sizeof buffer), 3);
  // Peek past the end first, as a reader looking for a trailer would: the
  // six bytes left must still be seen by the header's own look-ahead.
  ssize_t avail;
  EXPECT_EQ(__tote_read_ahead(h.r(), 100, &avail), nullptr);
  EXPECT_EQ(avail, 6);
  EXPECT_EQ(tote_read_next_header(h.a, &entry), TOTE_FATAL);
  EXPECT_STREQ(tote_error_string(h.a), "Truncated record header");
}

TEST(ReadData, SparseBlocksAreExpandedWithZeros) {
  Handle h;
  struct tote_entry *entry;
  ASSERT_NO_FATAL_FAILURE(
      h.open_script({{1100, {{0, std::string(100, 'a')}, {1000, std::string(100, 'b')}}}}, &entry));
  std::string buffer(4096, 'X');
  ASSERT_EQ(tote_read_data(h.a, buffer.data(), buffer.size()), 1100);
  EXPECT_EQ(buffer.substr(0, 1100),
            std::string(100, 'a') + std::string(900, '\0') + std::string(100, 'b'));
  EXPECT_EQ(tote_read_data(h.a, buffer.data(), buffer.size()), 0);
}

TEST(ReadData, SparseHolesSpanSmallBuffers) {
  Handle h;
  struct tote_entry *entry;
  ASSERT_NO_FATAL_FAILURE(h.open_script({{30, {{5, "abc"}, {20, "xyz"}}}}, &entry));
  std::string out;
  char piece[4];
  ssize_t n;
  while ((n = tote_read_data(h.a, piece, sizeof piece)) > 0) out.append(piece, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  // The entry is 30 bytes long: the hole after the last block reads as zeros too.
  EXPECT_EQ(out, std::string(5, '\0') + "abc" + std::string(12, '\0') + "xyz" +
                     std::string(7, '\0'));
}

TEST(ReadData, OutOfOrderSparseBlocksAreRefused) {
  Handle h;
  struct tote_entry *entry;
  ASSERT_NO_FATAL_FAILURE(
      h.open_script({{1100, {{1000, std::string(100, 'b')}, {0, std::string(100, 'a')}}}}, &entry));
  std::string buffer(4096, 'X');
  // Bytes produced before the bad block are delivered first.
  EXPECT_EQ(tote_read_data(h.a, buffer.data(), buffer.size()), 1100);
  EXPECT_EQ(tote_read_data(h.a, buffer.data(), buffer.size()), TOTE_RETRY);
  EXPECT_STREQ(tote_error_string(h.a), "Encountered out-of-order sparse blocks");
}

TEST(ReadData, CopiedBytesSurviveAFailureInTheSameCall) {
  for (int status : {TOTE_WARN, TOTE_FATAL}) {
    Handle h;
    struct tote_entry *entry;
    ASSERT_NO_FATAL_FAILURE(h.open_script({{10, {{0, "hello"}, {5, "", status}}}}, &entry));
    char buffer[64] = {};
    EXPECT_EQ(tote_read_data(h.a, buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(tote_read_data(h.a, buffer, sizeof buffer), status);
  }
}

TEST(ReadData, IntoBufferReturnsTheFailure) {
  Handle h;
  struct tote_entry *entry;
  ASSERT_NO_FATAL_FAILURE(
      h.open_script({{10, {{0, "hello"}, {5, "", TOTE_FATAL}}}, {3, {{0, "abc"}}}}, &entry));
  char buffer[10] = {};
  EXPECT_EQ(tote_read_data_into_buffer(h.a, buffer, sizeof buffer), TOTE_FATAL);
  EXPECT_STREQ(buffer, "hello");
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  char three[3];
  EXPECT_EQ(tote_read_data_into_buffer(h.a, three, sizeof three), TOTE_OK);
  EXPECT_EQ(std::string(three, 3), "abc");
}

TEST(ReadData, FormatWithoutDataReaderIsProgrammerError) {
  Handle h;
  auto bid = [](tote_read *) { return 1; };
  auto header = [](tote_read *, tote_entry *) { return TOTE_OK; };
  __tote_read_register_format(h.r(), nullptr, "nodata", bid, nullptr, header, nullptr, nullptr,
                              nullptr);
  auto &src = h.make<BlockSource>();
  ASSERT_EQ(src.open(h.a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(h.a, &entry), TOTE_OK);
  const void *b;
  size_t s;
  int64_t o;
  EXPECT_EQ(tote_read_data_block(h.a, &b, &s, &o), TOTE_FATAL);
  EXPECT_EQ(tote_errno(h.a), TOTE_ERRNO_PROGRAMMER);
  EXPECT_STREQ(tote_error_string(h.a),
               "Internal error: No format_read_data_block function registered");
}

// ---- Options ---------------------------------------------------------------

TEST(ReadOptions, FormatOptionsReachEveryNamedReader) {
  Handle h;
  auto &first = h.make<RecordFormat>();
  auto &second = h.make<RecordFormat>();
  first.register_on(h.a, "one");
  // A second registration of the same functions is refused, so give the
  // second reader its own slot by hand.
  __tote_read_register_format(h.r(), format_ref(&second), "two",
                              [](tote_read *) { return 0; }, RecordFormat::options,
                              RecordFormat::read_header, RecordFormat::read_data, nullptr,
                              nullptr);
  // Options for the later slot come first; then one for every module.
  EXPECT_EQ(tote_read_set_format_options(h.a, "two:x=1,one:y=2,!flag"), TOTE_OK);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(first.options_seen, (Seen{{"y", "2"}, {"flag", "(null)"}}));
  EXPECT_EQ(second.options_seen, (Seen{{"x", "1"}, {"flag", "(null)"}}));
}

TEST(ReadOptions, UnknownModulesAreIgnoredAndSyntaxErrorsWarn) {
  Handle h;
  auto &rec = h.make<RecordFormat>();
  rec.register_on(h.a, "rec");
  EXPECT_EQ(tote_read_set_format_options(h.a, "gzip:compression-level=9"), TOTE_OK);
  EXPECT_EQ(tote_read_set_format_options(h.a, ""), TOTE_OK);
  EXPECT_EQ(tote_read_set_format_options(h.a, nullptr), TOTE_OK);
  EXPECT_TRUE(rec.options_seen.empty());
  EXPECT_EQ(tote_read_set_options(h.a, "rec:=1"), TOTE_WARN);
  EXPECT_EQ(tote_errno(h.a), TOTE_ERRNO_MISC);
  EXPECT_STREQ(tote_error_string(h.a), "Illegal format options.");
  EXPECT_EQ(tote_read_set_filter_options(h.a, "xf:level=3"), TOTE_OK);
}

// ---- Close and finish ------------------------------------------------------

TEST(ReadLifecycle, CloseAndFinishReleaseEverythingOnce) {
  struct tote *a = tote_read_new();
  ASSERT_NE(a, nullptr);
  PrefixFilter xf;
  xf.register_on(a);
  RecordFormat rec;
  rec.register_on(a);
  BlockSource src;
  src.data = "XF:" + record("data");
  ASSERT_EQ(src.open(a), TOTE_OK);
  struct tote_entry *entry;
  ASSERT_EQ(tote_read_next_header(a, &entry), TOTE_OK);
  EXPECT_EQ(tote_read_close(a), TOTE_OK);
  EXPECT_EQ(R(a)->state, TOTE_STATE_CLOSED);
  EXPECT_EQ(tote_read_close(a), TOTE_OK);
  EXPECT_EQ(xf.close_calls, 1);
  EXPECT_EQ(xf.free_calls, 1);
  EXPECT_EQ(src.close_calls, 1);
  EXPECT_EQ(rec.cleanup_calls, 0);
  EXPECT_EQ(tote_read_finish(a), TOTE_OK);
  EXPECT_EQ(rec.cleanup_calls, 1);
  EXPECT_EQ(src.close_calls, 1);
}

TEST(ReadLifecycle, FinishWithoutCloseReturnsTheCloseResult) {
  struct tote *a = tote_read_new();
  ScriptFormat script;
  script.register_on(a);
  BlockSource src;
  src.close_result = TOTE_WARN;
  ASSERT_EQ(src.open(a), TOTE_OK);
  EXPECT_EQ(tote_read_finish(a), TOTE_WARN);
  EXPECT_EQ(src.close_calls, 1);
  EXPECT_EQ(script.cleanup_calls, 1);
}

TEST(ReadLifecycle, ExtractCleanupRunsAtClose) {
  struct tote *a = tote_read_new();
  static int cleanups;
  cleanups = 0;
  struct CountingExtract final : tote_read_extract_record {
    int finish(tote_read *) override {
      cleanups++;
      return TOTE_WARN;
    }
  };
  R(a)->extract = std::make_unique<CountingExtract>();
  EXPECT_EQ(tote_read_finish(a), TOTE_WARN);
  EXPECT_EQ(cleanups, 1);
}

TEST(ReadLifecycleDeathTest, HeaderAfterEndViolatesTheStateGuard) {
  EXPECT_DEATH(
      {
        struct tote *a = tote_read_new();
        tote_read_support_format_empty(a);
        BlockSource src;
        src.open(a);
        struct tote_entry *entry;
        tote_read_next_header(a, &entry);
        tote_read_next_header(a, &entry);
      },
      "INTERNAL ERROR: Function 'tote_read_next_header' invoked with archive structure in "
      "state 'eof', should be in state 'header/data'");
}

TEST(ReadLifecycleDeathTest, NoFormatsOrNoReaderEndTheProcess) {
  EXPECT_EXIT(
      {
        struct tote *a = tote_read_new();
        BlockSource src;
        src.open(a);
        struct tote_entry *entry;
        tote_read_next_header(a, &entry);
      },
      ::testing::ExitedWithCode(1), "No formats were registered");
  EXPECT_EXIT(
      {
        struct tote *a = tote_read_new();
        tote_read_open(a, nullptr, nullptr, nullptr, nullptr);
      },
      ::testing::ExitedWithCode(1), "No reader function provided to tote_read_open");
}

}  // namespace

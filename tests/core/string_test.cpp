// Growable strings: growth rule, appends, copies, the formatter and the
// wide/UTF-8/multibyte conversions.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/tote_string.h"

namespace {

// A tote_string that releases its buffer at scope exit.
struct Str {
  // Zero initialisation gives a null buffer and zero lengths, the state from which the library
  // calls allocate on first use.
  tote_string s{};
  ~Str() { __tote_string_free(&s); }
  // The length bounds the text, not a NUL, so a wrong length shows up in comparisons. The null
  // check is needed because std::string cannot be built from a null pointer.
  std::string text() const { return std::string(s.s ? s.s : "", s.length); }
  // Lets tests write &a where the library expects a tote_string pointer. The struct's own address
  // is therefore not available through &, and fields are reached as a.s.
  tote_string *operator&() { return &s; }
};

// Restores the process locale at scope exit.
struct LocaleGuard {
  std::string saved;
  // A null locale argument only queries the current name. It is copied because a later setlocale
  // call may overwrite the returned storage.
  LocaleGuard() : saved(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleGuard() { std::setlocale(LC_ALL, saved.c_str()); }
};

// The compiler does not convert variadic arguments to what the format names, so each caller must
// pass the exact type the conversion reads, as in long{-42} for %ld.
std::string sprintf_text(const char *format, ...) {
  Str out;
  va_list ap;
  va_start(ap, format);
  __tote_string_vsprintf(&out, format, ap);
  va_end(ap);
  return out.text();
}

TEST(StringGrowth, FloorDoublingAndQuarter) {
  Str a;
  __tote_string_append(&a, "0123456789012345678901234567890", 31);  // 32 with NUL
  EXPECT_EQ(a.s.buffer_length, 32u);
  EXPECT_EQ(a.text(), "0123456789012345678901234567890");
  EXPECT_EQ(a.s.s[31], '\0');

  __tote_strappend_char(&a, 'x');  // needs 33: doubles
  EXPECT_EQ(a.s.buffer_length, 64u);

  Str b;
  // The size given to ensure counts the whole buffer, terminator included, and does not change the
  // text length.
  ASSERT_NE(__tote_string_ensure(&b, 8192), nullptr);
  EXPECT_EQ(b.s.buffer_length, 8192u);
  // From 8192 on, the buffer grows by a quarter instead of doubling: 8192 + 2048 = 10240, which
  // covers the 8193 requested.
  ASSERT_NE(__tote_string_ensure(&b, 8193), nullptr);
  EXPECT_EQ(b.s.buffer_length, 10240u);
  // A request beyond the computed growth is used as is.
  ASSERT_NE(__tote_string_ensure(&b, 100000), nullptr);
  EXPECT_EQ(b.s.buffer_length, 100000u);
  // Already large enough: unchanged.
  ASSERT_NE(__tote_string_ensure(&b, 10), nullptr);
  EXPECT_EQ(b.s.buffer_length, 100000u);
}

TEST(StringAppend, StrncatStopsAtNulOrMax) {
  Str a;
  __tote_strncat(&a, "abc", 10);
  EXPECT_EQ(a.text(), "abc");
  const char unterminated[4] = {'w', 'x', 'y', 'z'};
  // The array has no NUL, so the limit of 2 is what stops the read. The limit applies to the
  // source, not to the total length.
  __tote_strncat(&a, unterminated, 2);
  EXPECT_EQ(a.text(), "abcwx");
  EXPECT_EQ(a.s.s[a.s.length], '\0');
  __tote_strcat(&a, "!");
  EXPECT_EQ(a.text(), "abcwx!");
  // Unlike the appends above, this call replaces the text: "abcwx!" gives way to the first four
  // characters of "hello".
  __tote_strncpy(&a, "hello", 4);
  EXPECT_EQ(a.text(), "hell");
}

TEST(StringAppend, AppendFromOwnBufferSurvivesReallocation) {
  Str a;
  __tote_strcat(&a, "0123456789abcdefghijklmnopqrstu");  // fills 32 bytes
  ASSERT_EQ(a.s.buffer_length, 32u);
  // The source lies inside the buffer that has to grow from 32 bytes to hold 51 characters and a
  // NUL. Reallocation may move that block, so the append must not go on reading through the old
  // pointer.
  __tote_string_append(&a, a.s.s + 10, 20);  // forces growth mid-copy
  EXPECT_EQ(a.text(), "0123456789abcdefghijklmnopqrstuabcdefghijklmnopqrst");
  // Source and destination share pointer and length, so both must be taken before the destination
  // changes. The 51 characters become 102.
  __tote_string_concat(&a.s, &a.s);  // concatenating a string with itself
  EXPECT_EQ(a.text(), std::string("0123456789abcdefghijklmnopqrstuabcdefghijklmnopqrst") +
                          "0123456789abcdefghijklmnopqrstuabcdefghijklmnopqrst");
}

TEST(StringCopy, CopyConcatAndEmptySource) {
  Str src, dst;
  __tote_strcat(&src, "source");
  __tote_strcat(&dst, "a much longer stale destination");
  __tote_string_copy(&dst.s, &src.s);
  EXPECT_EQ(dst.text(), "source");
  // text() goes by the length, while this check goes by the NUL; together they show that both
  // moved to the shorter text.
  EXPECT_STREQ(dst.s.s, "source");

  __tote_string_concat(&dst.s, &src.s);
  EXPECT_EQ(dst.text(), "sourcesource");

  // An empty source leaves an empty, terminated destination, never stale text.
  Str empty;
  __tote_string_copy(&dst.s, &empty.s);
  EXPECT_EQ(dst.s.length, 0u);
  ASSERT_NE(dst.s.s, nullptr);
  EXPECT_STREQ(dst.s.s, "");

  Str fresh;
  __tote_string_copy(&fresh.s, &empty.s);
  // A destination without a buffer must get one even when there is nothing to copy, so that
  // callers can use it as a C string.
  ASSERT_NE(fresh.s.s, nullptr);
  EXPECT_STREQ(fresh.s.s, "");

  // Concatenating an empty source changes nothing.
  __tote_string_concat(&src.s, &empty.s);
  EXPECT_EQ(src.text(), "source");

  // The destructor frees src again at scope exit, which works because the first free leaves a null
  // pointer and zero lengths.
  __tote_string_free(&src.s);
  EXPECT_EQ(src.s.s, nullptr);
  EXPECT_EQ(src.s.length, 0u);
  EXPECT_EQ(src.s.buffer_length, 0u);
}

TEST(StringFormat, Conversions) {
  EXPECT_EQ(sprintf_text("%jd", intmax_t{-1}), "-1");
  // This value has no positive counterpart in intmax_t, so the formatter cannot simply negate it
  // as a signed number.
  EXPECT_EQ(sprintf_text("%jd", INTMAX_MIN), "-9223372036854775808");
  EXPECT_EQ(sprintf_text("%ld|%lu", long{-42}, 18446744073709551615UL),
            "-42|18446744073709551615");
  EXPECT_EQ(sprintf_text("%d", INT32_MIN), "-2147483648");
  EXPECT_EQ(sprintf_text("%d", 0), "0");
  EXPECT_EQ(sprintf_text("%x", 255), "ff");
  // Upper-case %X prints the same lower-case digits as %x.
  EXPECT_EQ(sprintf_text("%X", 255), "ff");
  EXPECT_EQ(sprintf_text("%o", 8), "10");
  // The int -1 is read as unsigned and wraps to 4294967295, which is 2^32 - 1.
  EXPECT_EQ(sprintf_text("%u", -1), "4294967295");
  EXPECT_EQ(sprintf_text("%jx", uintmax_t{0x123456789abcdefULL}), "123456789abcdef");
  EXPECT_EQ(sprintf_text("%zu", size_t{12345}), "12345");
  EXPECT_EQ(sprintf_text("%lld", -7LL), "-7");
  EXPECT_EQ(sprintf_text("%%"), "%");
  EXPECT_EQ(sprintf_text("a%cb", 'Z'), "aZb");
  EXPECT_EQ(sprintf_text("<%s>", "text"), "<text>");
  EXPECT_EQ(sprintf_text("%s", static_cast<const char *>(nullptr)), "(null)");
  EXPECT_EQ(sprintf_text("plain text"), "plain text");
  EXPECT_EQ(sprintf_text(""), "");
}

TEST(StringFormat, UnsupportedConversionsAreCopiedWithoutConsumingArguments) {
  // The argument skipped by %q must be the one %s prints next.
  EXPECT_EQ(sprintf_text("%q %s", "next"), "%q next");
  // Field widths are not supported: "%5d" stays as text and the 9 is left for the plain %d.
  EXPECT_EQ(sprintf_text("%5d %d", 9), "%5d 9");
  EXPECT_EQ(sprintf_text("%lq%d", 3), "%lq3");
  // A format that ends inside a conversion is copied as it stands, and reading must stop at its
  // NUL.
  EXPECT_EQ(sprintf_text("end%"), "end%");
  EXPECT_EQ(sprintf_text("end%l"), "end%l");
}

TEST(StringFormat, AppendsAndNullFormatKeepsText) {
  Str a;
  __tote_string_sprintf(&a, "one %d", 1);
  __tote_string_sprintf(&a, ", two %s", "2");
  EXPECT_EQ(a.text(), "one 1, two 2");
  // The text needs only 13 bytes, so this checks the minimum space the formatter reserves, not
  // growth by need.
  EXPECT_GE(a.s.buffer_length, 64u);

  __tote_string_sprintf(&a, nullptr);
  EXPECT_EQ(a.text(), "one 1, two 2");
  EXPECT_STREQ(a.s.s, "one 1, two 2");

  // After emptying, a null format leaves a terminated empty text.
  tote_string_empty(&a.s);
  __tote_string_sprintf(&a, nullptr);
  EXPECT_STREQ(a.s.s, "");
}

struct EncodeCase {
  std::vector<wchar_t> wide;  // without the terminating NUL
  std::string bytes;
  // Tells whether the append returns non-null. The bytes are compared in both cases, because a
  // failed append still leaves text: 0x200000 becomes "?" and the "z" after it is kept.
  bool ok;
};

TEST(Utf8, EncodeTable) {
  const std::vector<EncodeCase> cases = {
      {{L'a', L'b'}, "ab", true},
      {{0xE9}, "\xC3\xA9", true},
      {{0x7FF}, "\xDF\xBF", true},
      {{0x20AC}, "\xE2\x82\xAC", true},
      {{0x10FFFF}, "\xF4\x8F\xBF\xBF", true},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80", true},       // surrogate pair
      {{0xD83D, L'x'}, "\xED\xA0\xBD" "x", true},          // lone high half as is
      {{0x200000, L'z'}, "?z", false},                     // too large, rest kept
  };
  for (const auto &c : cases) {
    Str a;
    std::vector<wchar_t> w = c.wide;
    // The encoder takes no length and reads up to a NUL, so one is added to the copy.
    w.push_back(L'\0');
    tote_string *r = __tote_strappend_w_utf8(&a, w.data());
    EXPECT_EQ(a.text(), c.bytes);
    EXPECT_EQ(r != nullptr, c.ok) << c.bytes;
  }
}

TEST(Utf8, EncodeLongTextCrossesStagingBuffer) {
  std::wstring w;
  std::string expected;
  // The 300 characters give 900 bytes, so one lost or split when the staging buffer is emptied
  // would break the comparison.
  for (int i = 0; i < 300; ++i) {
    w += static_cast<wchar_t>(0x20AC);
    expected += "\xE2\x82\xAC";
  }
  Str a;
  ASSERT_NE(__tote_strappend_w_utf8(&a, w.c_str()), nullptr);
  EXPECT_EQ(a.text(), expected);
}

TEST(Utf8, DecodeOneCharacter) {
  struct Case {
    std::string bytes;
    // The byte count told to the decoder, which may be smaller or larger than the sequence: the
    // two bytes of 0xE9 are refused with 1 and accepted with 2.
    size_t available;
    int result;
    unsigned value;
  };
  const std::vector<Case> cases = {
      {std::string("\0", 1), 1, 0, 0},
      {"A", 1, 1, 'A'},
      {"\xC3\xA9", 2, 2, 0xE9},
      {"\xC3\xA9", 1, -1, 0},            // truncated by the available count
      {"\x80", 1, -1, 0},                // stray continuation byte
      {std::string("\xE9\0", 2), 8, -1, 0},
      {"\xE2\x82\xAC", 3, 3, 0x20AC},
      {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
      {"\xF8\x80\x80\x80\x80", 5, -1, 0},
      {"\xFF", 1, -1, 0},
      {"\xC0\x80", 2, 2, 0},             // overlong forms are accepted
  };
  for (const auto &c : cases) {
    // The padding keeps memory readable when a row announces more bytes than its sequence has, as
    // the one with 8 available does.
    std::string buffer = c.bytes + std::string(8, '\0');
    unsigned value = 12345;
    int n = utf8_to_unicode(&value, buffer.data(), c.available);
    EXPECT_EQ(n, c.result) << "case " << &c - cases.data();
    // The decoded value is compared only after a positive length, so the value column has no
    // effect in rows with 0 or -1.
    if (n > 0) {
      EXPECT_EQ(value, c.value) << "case " << &c - cases.data();
    }
  }
}

TEST(Utf8, DecodeWholeString) {
  struct Case {
    std::string bytes;
    bool ok;
    std::wstring wide;
  };
  // Surrogates encoded as three bytes each are joined: 0xD83D and 0xDE00 give 0x10000 + (0x3D <<
  // 10) + 0x200 = 0x1F600.
  const std::vector<Case> cases = {
      {"", true, L""},
      {"abc", true, L"abc"},
      {"\xC3\xA9t\xC3\xA9", true, L"\u00e9t\u00e9"},
      {"\xED\xA0\xBD\xED\xB8\x80", true, std::wstring(1, static_cast<wchar_t>(0x1F600))},
      {"x\xED\xA0\xBD", true, L"x"},      // trailing high half dropped
      {"\xED\xA0\xBDx", false, L""},      // high half followed by something else
      {"\x80", false, L""},
      {"ab\xC3", false, L""},             // truncated sequence at the end
  };
  for (const auto &c : cases) {
    Str a;
    __tote_string_append(&a, c.bytes.data(), c.bytes.size());
    wchar_t *w = __tote_string_utf8_w(&a);
    EXPECT_EQ(w != nullptr, c.ok) << c.bytes;
    if (w != nullptr) {
      EXPECT_EQ(std::wstring(w), c.wide) << c.bytes;
    }
    // The caller owns the converted text. After a failure this frees a null pointer, which does
    // nothing.
    std::free(w);
  }
  Str never_used;
  wchar_t *w = __tote_string_utf8_w(&never_used);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w[0], L'\0');
  std::free(w);
}

TEST(Utf8, DecodeStopsAtLengthNotAtStaleBytes) {
  Str a;
  __tote_strcat(&a, "ab\xC3\xA9");
  // The two bytes of the accented letter stay in the buffer behind the new end, so a conversion
  // that ran to the NUL would return three characters.
  a.s.length = 2;  // shortened without a new terminator
  wchar_t *w = __tote_string_utf8_w(&a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::wstring(w), L"ab");
  std::free(w);
}

TEST(Multibyte, CLocaleRefusesNonAscii) {
  // The locale belongs to the whole process, so the guard must save it before setlocale changes
  // it, or later tests would run in the wrong one.
  LocaleGuard guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  Str a;
  EXPECT_NE(__tote_strappend_w_mbs(&a, L"plain"), nullptr);
  EXPECT_EQ(a.text(), "plain");

  Str b;
  EXPECT_EQ(__tote_strappend_w_mbs(&b, L"caf\u00e9"), nullptr);
}

TEST(Multibyte, Utf8Locale) {
  LocaleGuard guard;
  // A null return means the locale is not installed and the current one is unchanged, so the test
  // is skipped instead of failing.
  if (std::setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  Str a;
  ASSERT_NE(__tote_strappend_w_mbs(&a, L"caf\u00e9 \u20ac"), nullptr);
  EXPECT_EQ(a.text(), "caf\xC3\xA9 \xE2\x82\xAC");

  // Long text flushes the staging buffer more than once.
  std::wstring w(1000, static_cast<wchar_t>(0x20AC));
  Str b;
  ASSERT_NE(__tote_strappend_w_mbs(&b, w.c_str()), nullptr);
  EXPECT_EQ(b.s.length, 3000u);

  // A lone surrogate cannot be converted.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
  Str c;
  EXPECT_EQ(__tote_strappend_w_mbs(&c, bad), nullptr);
}

TEST(StringDeathTest, OutOfMemoryEndsProcess) {
  // The threadsafe style runs the test program anew for the child process instead of continuing in
  // a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The append has to end the child before it copies anything. Length 1, SIZE_MAX - 1 more and a
  // NUL add up to SIZE_MAX + 1, which wraps to 0, so a check of the plain sum would wrongly find
  // enough room.
  EXPECT_EXIT(
      {
        Str a;
        __tote_strcat(&a, "x");
        __tote_string_append(&a, "y", SIZE_MAX - 1);  // impossible size
      },
      ::testing::ExitedWithCode(1), "Fatal Internal Error in libtote: Out of memory");
}

}  // namespace

// Option strings: "module:key=value,!key,key" items, one option per call.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/tote_private.h"

namespace {

// Feeds literal option strings to the parser and compares its return code, key and value with
// expected results. One helper makes a single call from the start of the text; the other calls
// again from where the last item ended, until the parser reports the end or an error. The return
// code drives both: a positive number is how many characters were consumed, skipped items and a
// following comma included, zero means nothing is left for this module, and a negative number is
// an error. Key and value are read only after a positive code.
struct Parsed {
  int result;
  std::string key;
  std::string value;
};

// The same capacity is announced for both buffers, which are fixed at 64 bytes, so a caller must
// not pass more than 64.
Parsed parse(const char *text, const char *module, int capacity = 64) {
  char key[64] = "junk";
  char value[64] = "junk";
  Parsed p;
  p.result = __tote_parse_options(text, module, capacity, key, capacity, value);
  if (p.result > 0) {
    p.key = key;
    p.value = value;
  }
  return p;
}

// Every (key, value) the module receives, or "ERROR" when the string is bad.
std::vector<std::pair<std::string, std::string>> all_options(const std::string &text,
                                                             const char *module) {
  std::vector<std::pair<std::string, std::string>> out;
  const char *cursor = text.c_str();
  for (;;) {
    char key[64], value[64];
    int r = __tote_parse_options(cursor, module, 64, key, 64, value);
    if (r == 0) return out;
    // An error gives no length to advance by, so the walk ends here and keeps the pairs collected
    // before it.
    if (r < 0) {
      out.emplace_back("ERROR", "");
      return out;
    }
    out.emplace_back(key, value);
    // The result leads to the next unread item. For "a=1,m:b,!c,other:d=4,e" and module "m" the
    // steps are 4, 4, 3 and 11: the last call skips the ten characters of "other:d=4," and then
    // takes "e".
    cursor += r;
  }
}

TEST(ParseOptions, SingleItems) {
  struct Case {
    const char *text;
    const char *module;
    int result;
    const char *key;
    const char *value;
  };
  // Positive results count raw characters: " com pression = 9 8 ,x" gives 21 through the comma,
  // although only 13 characters are stored as key and value. A bare key gets the value "1" and a
  // negated one an empty value. Key and value columns are not compared in rows with 0 or -1.
  const Case cases[] = {
      {"", "gzip", 0, "", ""},
      {"   ", "gzip", 0, "", ""},
      {"compression-level=9", "gzip", 19, "compression-level", "9"},
      {"gzip:compression-level=9", "gzip", 24, "compression-level", "9"},
      {"gzip:compression-level=9", "xz", 0, "", ""},
      {"iso9660:!rockridge", "iso9660", 18, "rockridge", ""},
      {"verbose", "tar", 7, "verbose", "1"},
      {"verbose,", "tar", 8, "verbose", "1"},
      {"!verbose,more", "tar", 9, "verbose", ""},
      {" com pression = 9 8 ,x", "gzip", 21, "compression", "98"},
      {"hdrcharset=BINARY:x!", "pax", 20, "hdrcharset", "BINARY:x!"},
      {"a-1=v", "m", 5, "a-1", "v"},
      // syntax errors
      {"Key=1", "m", -1, "", ""},
      {"1key", "m", -1, "", ""},
      {"=value", "m", -1, "", ""},
      {"key=", "m", -1, "", ""},
      {"key=,next", "m", -1, "", ""},
      {"a:b:c=1", "a", -1, "", ""},
      {":key", "m", -1, "", ""},
      {"!:key", "m", -1, "", ""},
      {"!key=1", "m", -1, "", ""},
      {"ke!y", "m", -1, "", ""},
      {",key", "m", -1, "", ""},
      {"key;x", "m", -1, "", ""},
      {"key_x", "m", -1, "", ""},
  };
  for (const Case &c : cases) {
    Parsed p = parse(c.text, c.module);
    EXPECT_EQ(p.result, c.result) << "'" << c.text << "'";
    if (c.result > 0) {
      EXPECT_EQ(p.key, c.key) << c.text;
      EXPECT_EQ(p.value, c.value) << c.text;
    }
  }
}

TEST(ParseOptions, TwoModules) {
  const char *text = "gzip:compression-level=9,xz:threads=2";
  Parsed second = parse(text, "xz");
  // Skipping the gzip item costs 25 characters and the xz item has 12, so the result is the full
  // 37.
  EXPECT_EQ(second.result, static_cast<int>(std::string(text).size()));
  EXPECT_EQ(second.key, "threads");
  EXPECT_EQ(second.value, "2");
  EXPECT_EQ(parse(text, "bzip2").result, 0);

  Parsed first = parse(text, "gzip");
  EXPECT_EQ(first.result, 25);  // through the comma
  EXPECT_EQ(first.key, "compression-level");

  using Options = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(all_options("a=1,m:b,!c,other:d=4,e", "m"),
            (Options{{"a", "1"}, {"b", "1"}, {"c", ""}, {"e", "1"}}));
  EXPECT_EQ(all_options("a=1,other:bad:x", "m"), (Options{{"a", "1"}, {"ERROR", ""}}));
  // A syntax error in an item meant for another module is still an error.
  EXPECT_EQ(all_options("other:Bad=1,a", "m"), (Options{{"ERROR", ""}}));
}

TEST(ParseOptions, Capacities) {
  // The capacity includes the terminating NUL: 63 characters fill a 64-byte buffer and 64 do not
  // fit.
  const std::string key63(63, 'k');
  const std::string key64(64, 'k');
  Parsed ok = parse(key63.c_str(), "m");
  EXPECT_EQ(ok.result, 63);
  EXPECT_EQ(ok.key, key63);
  EXPECT_EQ(parse(key64.c_str(), "m").result, -1);

  const std::string value63 = "k=" + std::string(63, 'v');
  const std::string value64 = "k=" + std::string(64, 'v');
  // Two characters for "k=" and 63 for the value.
  EXPECT_EQ(parse(value63.c_str(), "m").result, 65);
  EXPECT_EQ(parse(value64.c_str(), "m").result, -1);

  // Spaces do not count against the capacity: they are dropped.
  const std::string spaced = std::string(63, 'k') + "   ";
  EXPECT_EQ(parse(spaced.c_str(), "m").result, 66);

  // A module name longer than the key buffer cannot be matched: error.
  const std::string long_module = std::string(64, 'm') + ":k";
  EXPECT_EQ(parse(long_module.c_str(), "m").result, -1);

  // One byte holds just the NUL, so even a one-character key is refused.
  char key[1], value[1];
  EXPECT_EQ(__tote_parse_options("k", "m", 1, key, 1, value), -1);
  char k2[8], v2[8];
  EXPECT_EQ(__tote_parse_options(nullptr, "m", 8, k2, 8, v2), 0);
}

}  // namespace

// Every option in quill's and wren's option tables is documented: in the
// program's --help, in its manual page and in its bash completion.  The
// tables are read from the sources, so an option added to a table without
// its documentation fails here.
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using tote_test::read_file;

std::string source(const std::string &relative) {
  return read_file(std::string(TOTE_SOURCE_DIR) + "/" + relative);
}

// Long names from rows such as {"name", true, CODE}.
std::set<std::string> long_names(const std::string &table_source) {
  std::set<std::string> names;
  static const std::regex row(R"re(\{"([a-z0-9][a-z0-9-]*)",\s*(true|false),)re");
  for (auto it = std::sregex_iterator(table_source.begin(), table_source.end(), row);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// Option letters from the short_options string.
std::set<char> short_letters(const std::string &table_source) {
  std::smatch m;
  static const std::regex decl(R"re(short_options\[\]\s*=\s*((?:\s*"[^"]*")+))re");
  EXPECT_TRUE(std::regex_search(table_source, m, decl));
  std::set<char> letters;
  bool in_string = false;
  for (char c : m[1].str()) {
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string && c != ':') letters.insert(c);
  }
  return letters;
}

// A manual page writes "--name" as "\-\-name" and "-x" as "\-x".
std::string man_long(const std::string &name) {
  std::string escaped;
  for (char c : name) {
    if (c == '-') escaped += "\\-";
    else escaped += c;
  }
  return "\\-\\-" + escaped;
}

bool mentions_word(const std::string &text, const std::string &word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    char after = end < text.size() ? text[end] : ' ';
    if (!(std::isalnum(static_cast<unsigned char>(after)) || after == '-' ||
          (after == '\\' && end + 1 < text.size() && text[end + 1] == '-')))
      return true;
  }
  return false;
}

// The letter appears as a bold word on a .B, .BR or .BI line.
bool man_marks_letter(const std::string &man, const std::string &escaped) {
  static const std::regex bold_line(R"re((^|\n)\.B[IR]? ([^\n]*))re");
  const std::regex word("(^|[\\s\"])" + std::regex_replace(escaped, std::regex(R"(\\)"), "\\\\") +
                        "($|[\\s\",])");
  for (auto it = std::sregex_iterator(man.begin(), man.end(), bold_line);
       it != std::sregex_iterator(); ++it)
    if (std::regex_search((*it)[2].str(), word)) return true;
  return false;
}

struct Program {
  const char *name;
  const char *table;
  const char *man;
  const char *completion;
};

class OptionDocs : public ::testing::TestWithParam<Program> {};

TEST_P(OptionDocs, EveryLongOptionIsDocumented) {
  const Program &p = GetParam();
  const std::string table = source(p.table);
  const std::string man = source(p.man);
  const std::string completion = source(p.completion);
  auto help = std::string(p.name) == "quill" ? tote_test::run_quill({"--help"})
                                             : tote_test::run_wren({"--help"});
  ASSERT_EQ(help.status, 0);
  const auto names = long_names(table);
  ASSERT_GT(names.size(), 10u);
  for (const auto &name : names) {
    EXPECT_TRUE(mentions_word(help.out, "--" + name)) << p.name << " --help lacks --" << name;
    EXPECT_TRUE(mentions_word(man, man_long(name))) << p.man << " lacks --" << name;
    EXPECT_TRUE(mentions_word(completion, "--" + name)) << p.completion << " lacks --" << name;
  }
}

TEST_P(OptionDocs, EveryLetterIsDocumented) {
  const Program &p = GetParam();
  const std::string table = source(p.table);
  const std::string man = source(p.man);
  const std::string completion = source(p.completion);
  for (char letter : short_letters(table)) {
    const std::string plain = std::string("-") + letter;
    const std::string escaped = std::string("\\-") + letter;
    EXPECT_TRUE(man_marks_letter(man, escaped)) << p.man << " lacks " << plain;
    EXPECT_TRUE(mentions_word(completion, plain)) << p.completion << " lacks " << plain;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, OptionDocs,
    ::testing::Values(Program{"quill", "tar/cmdline.cpp", "man/quill.1", "completions/quill"},
                      Program{"wren", "cpio/cmdline.cpp", "man/wren.1", "completions/wren"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Every call declared in the public headers has its line in libtote(3)
// or its paragraph in tote_entry(3).
TEST(ApiDocs, EveryPublicCallIsInTheManualPages) {
  static const std::regex declaration(R"re(\b(tote_[a-z0-9_]+)\s*\()re");
  const std::string manual = source("man/libtote.3") + source("man/tote_entry.3");
  for (const char *header : {"libtote/include/tote.h", "libtote/include/tote_entry.h"}) {
    const std::string text = source(header);
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration);
         it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
    for (const auto &name : names) {
      if (name.size() > 9 && name.compare(name.size() - 9, 9, "_callback") == 0) continue;
      EXPECT_NE(manual.find(name), std::string::npos) << name << " (" << header << ") is in no manual page";
    }
  }
}

}  // namespace

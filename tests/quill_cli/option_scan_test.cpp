// quill's option scanner, driven in-process: each case gives the command
// words and the sequence of codes (with arguments) the scanner returns,
// then the operands left over, and the warning it prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quill.h"
#include "tofe.h"

namespace {

struct ScanCase {
  std::vector<std::string> words;   // after the program name
  std::string expected;             // codes, then "|" and the operands
  std::string warning;              // text after "quill: ", or ""
};

void PrintTo(const ScanCase &c, std::ostream *os) {
  for (const auto &word : c.words)
    *os << "'" << word << "' ";
}

// Renders a code as its letter, or "#N" for a long-only code.
std::string render_code(int code) {
  if (code < 32)
    return "#" + std::to_string(code);
  return std::string(1, static_cast<char>(code));
}

std::string scan(const std::vector<std::string> &words, std::string &warning) {
  std::vector<std::string> storage{"quill"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char *> argv;
  for (auto &word : storage)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  quill q;
  q.argc = static_cast<int>(storage.size());
  q.argv = argv.data();
  quill_option_scanner scanner;

  std::string out;
  testing::internal::CaptureStderr();
  for (;;) {
    int code = quill_getopt(&q, &scanner);
    if (code == -1) {
      out += out.empty() ? "|" : " |";
      for (int i = 0; i < q.argc; ++i)
        out += std::string(" ") + q.argv[i];
      break;
    }
    if (!out.empty())
      out += " ";
    if (code == '?') {
      out += "?";
      break;
    }
    out += render_code(code);
    if (q.argument != nullptr)
      out += std::string("=") + q.argument;
    if (out.size() > 1000)
      break;
  }
  warning = testing::internal::GetCapturedStderr();
  return out;
}

class OptionScan : public testing::TestWithParam<ScanCase> {};

TEST_P(OptionScan, ReturnsCodesArgumentsAndOperands) {
  tofe_set_progname("quill", "quill");
  const ScanCase &c = GetParam();
  std::string warning;
  EXPECT_EQ(scan(c.words, warning), c.expected);
  EXPECT_EQ(warning, c.warning.empty() ? "" : "quill: " + c.warning + "\n");
}

const ScanCase scan_cases[] = {
    // Old-style clusters take their arguments from the following words.
    {{"tvf", "a.tar"}, "t v f=a.tar |", ""},
    {{"cbf", "20", "out", "dir"}, "c b=20 f=out | dir", ""},
    {{"tf"}, "t ?", "Option f requires an argument"},
    {{"x", "-v", "name"}, "x v | name", ""},
    {{"cWf", "format=pax", "out"}, "c W=format=pax f=out |", ""},
    {{"t:"}, "t ?", "Unknown option -:"},
    // Short options: clusters, attached and separate arguments.
    {{"-xvf", "arch", "pat"}, "x v f=arch | pat", ""},
    {{"-farch"}, "f=arch |", ""},
    {{"-b20", "-xC", "dir"}, "b=20 x C=dir |", ""},
    {{"-f"}, "?", "Option -f requires an argument"},
    {{"-Q"}, "?", "Unknown option -Q"},
    {{"-t:"}, "t ?", "Unknown option -:"},
    {{"-N", "2020-01-01", "-t"}, "N=2020-01-01 t |", ""},
    // A lone "-" is skipped, "--" ends the options, so does an operand.
    {{"-c", "-", "-v"}, "c v |", ""},
    {{"-c", "--", "-v"}, "c | -v", ""},
    {{"-cf", "out.tar", "dir", "-v"}, "c f=out.tar | dir -v", ""},
    {{}, "|", ""},
    {{"--"}, "|", ""},
    // Long options, abbreviations and ambiguity.
    {{"--verb"}, "v |", ""},
    {{"--newer", "yesterday"}, "#10=yesterday |", ""},
    {{"--newer-than", "f"}, "#11=f |", ""},
    {{"--unlink"}, "U |", ""},
    {{"--file=a"}, "f=a |", ""},
    {{"--file", "a"}, "f=a |", ""},
    {{"--exclude", "p"}, "#3=p |", ""},
    {{"--lzm"}, "#9 |", ""},
    {{"--lz"}, "?", "Ambiguous option --lz (matches --lzma and --lz4)"},
    {{"--zs"}, "#27 |", ""},
    {{"-a", "--auto"}, "a a |", ""},
    {{"--xz", "--posix"}, "J #20 |", ""},
    {{"--new=1"}, "?", "Ambiguous option --new=1 (matches --newer-than and --newer-mtime-than)"},
    {{"--bz"}, "?", "Ambiguous option --bz (matches --bzip2 and --bzip)"},
    {{"--=x"}, "?", "Ambiguous option --=x (matches --zstd and --xz)"},
    {{"--verbose=1"}, "?", "Option --verbose does not allow an argument"},
    {{"--format="}, "#4= |", ""},
    {{"--bogus=1"}, "?", "Option --bogus=1 is not supported"},
    {{"--file"}, "?", "Option --file requires an argument"},
    // -W introduces a long option, in the same word or the next.
    {{"-Wformat=pax"}, "#4=pax |", ""},
    {{"-W", "format=pax"}, "#4=pax |", ""},
    {{"-Wfile", "x"}, "f=x |", ""},
    {{"-W", "bogus"}, "?", "Option -W bogus is not supported"},
    {{"-W", "file"}, "?", "Option -W file requires an argument"},
    {{"-W", "verbose=2"}, "?", "Option -W verbose does not allow an argument"},
    {{"-W"}, "?", "Option -W requires an argument"},
};

INSTANTIATE_TEST_SUITE_P(Table, OptionScan, testing::ValuesIn(scan_cases));

}  // namespace

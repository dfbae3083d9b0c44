// Usage and help texts of quill and wren: lines in which "%p" stands for
// the name the program was run under.
#include "tofe.h"

#include <cstdio>
#include <cstring>

void tofe_print_help_lines(std::FILE *out, std::span<const char *const> lines) {
  for (const char *line : lines) {
    const char *p = line;
    for (const char *mark; (mark = std::strstr(p, "%p")) != nullptr; p = mark + 2) {
      std::fwrite(p, 1, static_cast<size_t>(mark - p), out);
      std::fputs(tofe_progname, out);
    }
    std::fputs(p, out);
    std::fputc('\n', out);
  }
}

void tofe_print_long_help(const char *tool, std::span<const char *const> lines) {
  std::fflush(stderr);
  const bool renamed = std::strcmp(tofe_progname, tool) != 0;
  std::printf("%s%s%s%s: manipulate archive files\n", tofe_progname, renamed ? "(" : "",
              renamed ? tool : "", renamed ? ")" : "");
  tofe_print_help_lines(stdout, lines);
}

// -s rewrite rules: 'Dpattern D replacement D flags' with any delimiter D.
//
// The pattern is a POSIX basic regular expression.  In the replacement,
// "~" is the whole match, "\1".."\9" are groups, "\~" and "\\" are literal;
// any other backslash pair is copied as it stands.  Flags: g (the next
// rules go on with the rest of the name after this rule matched), p (print
// each rewrite on standard error), s (also rewrite link targets).
#include <cstdio>
#include <memory>
#include <regex.h>
#include <string>
#include <string_view>
#include <vector>

#include "quill.h"
#include "tofe.h"

void add_substitution(quill *q, const char *rule_text) {
  auto new_rule = std::make_unique<substitution_rule>();
  substitution_rule &rule = *new_rule;

  std::string_view text(rule_text != nullptr ? rule_text : "");
  if (text.empty())
    tofe_errc(1, 0, "Empty replacement string");

  char delimiter = text[0];
  size_t pattern_end = text.find(delimiter, 1);
  if (pattern_end == std::string_view::npos)
    tofe_errc(1, 0, "Invalid replacement string");
  size_t replacement_end = text.find(delimiter, pattern_end + 1);
  if (replacement_end == std::string_view::npos)
    tofe_errc(1, 0, "Invalid replacement string");

  std::string pattern(text.substr(1, pattern_end - 1));
  rule.replacement = std::string(
      text.substr(pattern_end + 1, replacement_end - pattern_end - 1));

  int status = regcomp(&rule.regex, pattern.c_str(), 0);
  if (status != 0) {
    char message[80];
    regerror(status, &rule.regex, message, sizeof message);
    tofe_errc(1, 0, "Invalid regular expression: %s", message);
  }
  rule.compiled = true;

  for (char flag : text.substr(replacement_end + 1)) {
    switch (flag) {
      case 'g':
      case 'G':
        rule.continue_after_match = true;
        break;
      case 'p':
      case 'P':
        rule.print_match = true;
        break;
      case 's':
      case 'S':
        rule.rewrite_link_targets = true;
        break;
      default:
        tofe_errc(1, 0, "Invalid replacement flag %c", flag);
    }
  }

  if (!q->substitution)
    q->substitution = std::make_unique<substitution_list>();
  q->substitution->rules.push_back(std::move(new_rule));
}

namespace {

constexpr size_t match_slots = 10;   // the whole match and groups 1..9

// Appends the expansion of `replacement` for a match on `subject`.
// Returns false when a group number exceeds the groups of the pattern.
bool expand_replacement(const substitution_rule &rule, const char *subject,
                        const regmatch_t (&matches)[match_slots],
                        std::string &out) {
  const std::string &text = rule.replacement;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '~') {
      out.append(subject + matches[0].rm_so,
                 static_cast<size_t>(matches[0].rm_eo - matches[0].rm_so));
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (i + 1 == text.size()) {
      // A trailing backslash stands for itself.
      out.push_back('\\');
      break;
    }
    char next = text[++i];
    if (next >= '1' && next <= '9') {
      size_t group = static_cast<size_t>(next - '0');
      if (group > rule.regex.re_nsub)
        return false;
      const regmatch_t &m = matches[group];
      if (m.rm_so >= 0 && m.rm_eo >= m.rm_so)
        out.append(subject + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
    } else if (next == '~' || next == '\\') {
      out.push_back(next);
    } else {
      out.push_back('\\');
      out.push_back(next);
    }
  }
  return true;
}

}  // namespace

int apply_substitution(quill *q, const char *name, std::string &result,
                       int targets_only) {
  result.clear();
  if (!q->substitution || name == nullptr)
    return 0;

  const char *rest = name;
  bool matched = false;
  bool print = false;
  for (const auto &rule_pointer : q->substitution->rules) {
    const substitution_rule &rule = *rule_pointer;
    if (targets_only && !rule.rewrite_link_targets)
      continue;
    regmatch_t matches[match_slots];
    if (regexec(&rule.regex, rest, match_slots, matches, 0) != 0)
      continue;
    matched = true;
    if (rule.print_match)
      print = true;
    result.append(rest, static_cast<size_t>(matches[0].rm_so));
    if (!expand_replacement(rule, rest, matches, result)) {
      result.clear();
      return -1;
    }
    rest += matches[0].rm_eo;
    if (!rule.continue_after_match)
      break;
  }
  if (!matched)
    return 0;
  result.append(rest);
  if (print)
    std::fprintf(stderr, "%s >> %s\n", name, result.c_str());
  return 1;
}

void cleanup_substitution(quill *q) { q->substitution.reset(); }

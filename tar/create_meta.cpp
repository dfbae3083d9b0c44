// What the writing modes change in an entry before its header is written:
// --mtime and --clamp-mtime, --owner, --group, --mode, --numeric-owner
// and --reproducible, which combines them so that two runs over copies of
// one tree, made on different days in different directories, write the
// same bytes.
//
// --mode takes chmod's symbolic form: clauses separated by ",", each
// "[ugoa]*" followed by one or more "[+-=]" operations on "rwxXst" or on
// a copy of "u", "g" or "o"; or one octal number.  Without "ugoa" a clause
// acts on all three classes (the umask plays no part: the archive must
// not depend on who writes it).
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>

#include "getdate.h"
#include "quill.h"
#include "tofe.h"

namespace {

// Option text is parsed into q->overrides, set_reproducible fills in what the options left open,
// and apply_create_overrides and renumber_inode then change each entry from those settings.
// set_reproducible therefore has to run after the options are parsed, since it looks at sort_given
// and the have_ flags. parse_mtime_option differs in handing its result back to the caller. A
// --mode text is tried once when parsed and run again on each entry's own mode. Bad option text is
// reported through tofe_errc.
bool all_digits(const char *text) {
  if (text == nullptr || *text == '\0')
    return false;
  for (const char *p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9')
      return false;
  return true;
}

// Decimal digits up to `limit`; false for anything else.
bool parse_number(const char *text, int64_t limit, int64_t &value) {
  if (!all_digits(text))
    return false;
  int64_t result = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    int digit = *p - '0';
    // Tests for overflow before multiplying. With the limit 4294967295 and 429496729 read so far,
    // a final 5 passes, as (limit - 5) / 10 is 429496729, but a 6 gives 429496728 and is refused.
    if (result > (limit - digit) / 10)
      return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

// Each class mask includes its set-id bit, so "s" can set both bits and let the mask pick. The
// sticky bit is in none of them and is added where "o", "a" or no class is given.
constexpr mode_t kUserBits = S_ISUID | S_IRWXU;
constexpr mode_t kGroupBits = S_ISGID | S_IRWXG;
constexpr mode_t kOtherBits = S_IRWXO;

// The rwx bits of one class, moved to every class's position.
mode_t copy_class(mode_t mode, char who) {
  // For 0640 and 'g' the bits are 4 and the result is 0444; the caller masks it down to the
  // classes being changed.
  mode_t bits = 0;
  switch (who) {
    case 'u': bits = (mode >> 6) & 7; break;
    case 'g': bits = (mode >> 3) & 7; break;
    default: bits = mode & 7; break;
  }
  return bits << 6 | bits << 3 | bits;
}

// Parses (and with `apply` performs) the changes on `mode`.  Returns false
// at the first syntax error.
bool run_mode_changes(const char *changes, mode_t &mode, bool directory) {
  // The changes are made in place, so after a false return the mode may hold the clauses before
  // the error; callers pass a copy. "u=rw,go=r" on 0755 gives 0655 after the first clause and 0644
  // after the second.
  std::string text = changes != nullptr ? changes : "";
  if (text.empty())
    return false;
  // An octal number replaces the whole mode, whatever it was before. At most four digits are
  // allowed, so "0644" passes and "00644" does not.
  if (text.find_first_not_of("01234567") == std::string::npos) {
    if (text.size() > 4)
      return false;
    mode = static_cast<mode_t>(std::strtol(text.c_str(), nullptr, 8));
    return true;
  }
  size_t i = 0;
  for (;;) {
    mode_t who = 0;
    while (i < text.size() && std::strchr("ugoa", text[i]) != nullptr) {
      switch (text[i]) {
        case 'u': who |= kUserBits; break;
        case 'g': who |= kGroupBits; break;
        case 'o': who |= kOtherBits | S_ISVTX; break;
        default: who |= kUserBits | kGroupBits | kOtherBits | S_ISVTX; break;
      }
      ++i;
    }
    if (who == 0)
      who = kUserBits | kGroupBits | kOtherBits | S_ISVTX;
    bool had_operation = false;
    // Operations in one clause share its classes, and each starts from the mode the previous one
    // left.
    while (i < text.size() && std::strchr("+-=", text[i]) != nullptr) {
      const char op = text[i++];
      had_operation = true;
      mode_t bits = 0;
      if (i < text.size() && std::strchr("ugo", text[i]) != nullptr) {
        // Copies from the mode as changed so far: "u=rwx,g=u" on 0600 gives 0700, then 0770.
        bits = copy_class(mode, text[i++]);
      } else {
        while (i < text.size() && std::strchr("rwxXst", text[i]) != nullptr) {
          switch (text[i]) {
            case 'r': bits |= S_IRUSR | S_IRGRP | S_IROTH; break;
            case 'w': bits |= S_IWUSR | S_IWGRP | S_IWOTH; break;
            case 'x': bits |= S_IXUSR | S_IXGRP | S_IXOTH; break;
            case 'X':
              // Also looks at the mode as changed so far. "a+X" leaves a file of 0644 alone but
              // turns 0744 into 0755.
              if (directory || (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
                bits |= S_IXUSR | S_IXGRP | S_IXOTH;
              break;
            case 's': bits |= S_ISUID | S_ISGID; break;
            default: bits |= S_ISVTX; break;
          }
          ++i;
        }
      }
      // Limits the change to the named classes: "g+s" starts with both set-id bits, 06000, and
      // keeps 02000.
      bits &= who;
      if (op == '+')
        mode |= bits;
      else if (op == '-')
        mode &= ~bits;
      else
        mode = (mode & ~who) | bits;
    }
    // Every clause needs an operation, so "u" alone and the empty clause after a trailing comma
    // are errors.
    if (!had_operation)
      return false;
    if (i == text.size())
      return true;
    if (text[i] != ',')
      return false;
    ++i;
  }
}

}  // namespace

mode_t apply_mode_changes(const char *changes, mode_t mode, bool directory) {
  // The changes run on a copy without file type bits, so bad text yields the original permissions.
  mode_t result = mode & 07777;
  if (!run_mode_changes(changes, result, directory))
    return mode & 07777;
  return result & 07777;
}

void parse_mode_option(quill *q, const char *text) {
  // Only the syntax is tested here and the result is dropped; the starting value does not affect
  // which texts are accepted.
  mode_t probe = 0644;
  if (!run_mode_changes(text, probe, false))
    tofe_errc(1, 0, "Invalid mode given on option: %s", text != nullptr ? text : "");
  q->overrides.mode_changes = text;
}

void parse_sort_option(quill *q, const char *text) {
  using order = quill_create_overrides::sort_order;
  if (std::strcmp(text, "none") == 0)
    q->overrides.sort = order::none;
  else if (std::strcmp(text, "name") == 0)
    q->overrides.sort = order::name;
  else if (std::strcmp(text, "inode") == 0)
    q->overrides.sort = order::inode;
  else
    tofe_errc(1, 0, "Invalid argument '%s' for --sort (valid: none, name, inode)", text);
  // Set for "none" too, so that an explicit "none" is kept by set_reproducible.
  q->overrides.sort_given = true;
}

// NAME[:ID].  A number alone is the id, its name looked up; a name alone
// is looked up for its id.
void parse_owner_option(quill *q, const char *text, bool group) {
  const char *what = group ? "group" : "owner";
  std::string name = text;
  std::string id_text;
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    id_text = name.substr(colon + 1);
    name.resize(colon);
  }
  int64_t id = 0;
  // With an id given, nothing is looked up. ":5" is id 5 with an empty name, ":" fails for lack of
  // digits, and "bob:" falls through to the lookup by name.
  if (!id_text.empty() || text[0] == ':') {
    if (!parse_number(id_text.c_str(), 4294967295LL, id))
      tofe_errc(1, 0, "Invalid %s id: %s", what, id_text.c_str());
  } else if (!name.empty() && name[0] == '+' && parse_number(name.c_str() + 1, 4294967295LL, id)) {
    // "+5" means id 5 without a name lookup; the empty name is later written as null.
    name.clear();
  } else if (parse_number(name.c_str(), 4294967295LL, id)) {
    // An id unknown to this system is accepted and leaves the name empty, unlike an unknown name,
    // which is an error.
    if (group) {
      const struct group *g = getgrgid(static_cast<gid_t>(id));
      name = g != nullptr ? g->gr_name : "";
    } else {
      const struct passwd *p = getpwuid(static_cast<uid_t>(id));
      name = p != nullptr ? p->pw_name : "";
    }
  } else if (group) {
    const struct group *g = name.empty() ? nullptr : getgrnam(name.c_str());
    if (g == nullptr)
      tofe_errc(1, 0, "Invalid group: %s", text);
    id = g->gr_gid;
  } else {
    const struct passwd *p = name.empty() ? nullptr : getpwnam(name.c_str());
    if (p == nullptr)
      tofe_errc(1, 0, "Invalid owner: %s", text);
    id = p->pw_uid;
  }
  if (group) {
    q->overrides.have_group = true;
    q->overrides.group_name = name;
    q->overrides.group_id = id;
  } else {
    q->overrides.have_owner = true;
    q->overrides.owner_name = name;
    q->overrides.owner_id = id;
  }
}

int64_t parse_mtime_option(int64_t now, const char *text) {
  int64_t seconds = 0;
  // The forms are tried in order: "@seconds", an existing file whose time is used, then a date. A
  // file named "yesterday" thus wins over the date.
  if (text[0] == '@') {
    // parse_number takes digits only, so the sign is handled here: "@-5" parses "5" and returns
    // -5.
    const bool negative = text[1] == '-';
    if (parse_number(text + (negative ? 2 : 1), INT64_MAX, seconds))
      return negative ? -seconds : seconds;
    tofe_errc(1, 0, "Can't parse date '%s'", text);
  }
  struct stat st;
  if (stat(text, &st) == 0)
    return st.st_mtim.tv_sec;
  int64_t when = get_date(now, text);
  // A result of -1 counts as failure; that second can be given as "@-1".
  if (when == -1)
    tofe_errc(1, 0, "Can't parse date '%s'", text);
  return when;
}

void set_reproducible(quill *q) {
  quill_create_overrides &o = q->overrides;
  if (!o.reproducible)
    return;
  // Here and below, values given by options win over the reproducible defaults.
  if (!o.sort_given)
    o.sort = quill_create_overrides::sort_order::name;
  if (!o.have_owner) {
    o.have_owner = true;
    o.owner_name = "root";
    o.owner_id = 0;
  }
  if (!o.have_group) {
    o.have_group = true;
    o.group_name = "root";
    o.group_id = 0;
  }
  if (!o.have_mtime) {
    if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
      int64_t seconds = 0;
      if (!parse_number(epoch, INT64_MAX, seconds))
        tofe_errc(1, 0, "Invalid SOURCE_DATE_EPOCH: %s", epoch);
      o.have_mtime = true;
      o.mtime = seconds;
      // Times from the environment only cap an entry's time, so older files keep theirs. An
      // explicit --mtime does not switch clamping on here.
      o.clamp_mtime = true;
    }
  }
  o.drop_other_times = true;
  o.renumber_inodes = true;
}

void apply_create_overrides(quill *q, tote_entry *entry) {
  const quill_create_overrides &o = q->overrides;
  if (o.have_mtime) {
    const int64_t mtime = tote_entry_mtime(entry);
    // Fractions count: 100.5 is later than a limit of 100 and becomes 100.0.
    const bool later = mtime > o.mtime || (mtime == o.mtime && tote_entry_mtime_nsec(entry) > 0);
    if (!o.clamp_mtime || later)
      tote_entry_set_mtime(entry, o.mtime, 0);
  }
  if (o.have_owner) {
    tote_entry_set_uid(entry, o.owner_id);
    tote_entry_set_uname(entry, o.owner_name.empty() ? nullptr : o.owner_name.c_str());
  }
  if (o.have_group) {
    tote_entry_set_gid(entry, o.group_id);
    tote_entry_set_gname(entry, o.group_name.empty() ? nullptr : o.group_name.c_str());
  }
  // Has to follow the owner and group steps, which may have just set names.
  if (q->numeric_owner) {
    tote_entry_set_uname(entry, nullptr);
    tote_entry_set_gname(entry, nullptr);
  }
  if (!o.mode_changes.empty()) {
    const bool directory = tote_entry_filetype(entry) == AE_IFDIR;
    tote_entry_set_perm(entry, apply_mode_changes(o.mode_changes.c_str(),
                                                  tote_entry_mode(entry) & 07777, directory));
  }
  if (o.drop_other_times) {
    tote_entry_unset_atime(entry);
    tote_entry_unset_ctime(entry);
    tote_entry_unset_birthtime(entry);
  }
}

void renumber_inode(quill *q, tote_entry *entry) {
  quill_create_overrides &o = q->overrides;
  if (!o.renumber_inodes)
    return;
  // Built from the file's real device and inode, before both are overwritten below.
  const auto key = std::make_pair(tote_entry_dev(entry), static_cast<ino_t>(tote_entry_ino64(entry)));
  int64_t number;
  if (tote_entry_nlink(entry) > 1) {
    // The number is offered first and counted only if the key is new. With next_inode at 4, the
    // first link gets 5 and a second link to the same file finds 5 again.
    auto [it, added] = o.inode_numbers.try_emplace(key, o.next_inode + 1);
    if (added)
      ++o.next_inode;
    number = it->second;
  } else {
    // A file with a single link has no partner to match, so it takes a new number without being
    // remembered.
    number = ++o.next_inode;
  }
  // The device can be zero for all entries, because the new numbers already differ between files
  // of different devices.
  tote_entry_set_dev(entry, 0);
  tote_entry_set_ino64(entry, number);
}

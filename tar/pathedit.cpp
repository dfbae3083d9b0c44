// Path rewriting of quill entries and the deferred -C directory change.
//
// Every name that is extracted or archived passes through edit_pathname:
// the -s rules first, then --strip-components, then (unless -P) the
// removal of leading parts that would let a name escape the target
// directory: "/" or "\" runs, "/../" steps, drive letters such as "C:",
// and the "\\?\", "\\.\" and "\\?\UNC\" prefixes of long device paths.
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "quill.h"
#include "tofe.h"

// ---- -C directories ---------------------------------------------------------

void set_chdir(quill *q, const char *dir) {
  if (dir == nullptr)
    return;
  if (dir[0] == '/')
    q->pending_dir.reset();
  if (!q->pending_dir) {
    q->pending_dir = std::string(dir);
    return;
  }
  std::string &pending = *q->pending_dir;
  if (pending.empty()) {
    // Joining onto an empty directory would turn "x" into "/x".
    pending = dir;
    return;
  }
  if (pending.back() == '/')
    pending.pop_back();
  pending += '/';
  pending += dir;
}

void do_chdir(quill *q) {
  if (!q->pending_dir)
    return;
  if (chdir(q->pending_dir->c_str()) != 0)
    tofe_errc(1, errno, "could not chdir to '%s'", q->pending_dir->c_str());
  q->pending_dir.reset();
}

void do_chroot(quill *) {
  // The user and group lookups load their modules on first use; do that
  // while the real root is still visible so that nothing from the
  // extracted tree is ever loaded as code.
  (void)getpwnam("root");
  (void)getgrnam("root");
  (void)getpwuid(0);
  (void)getgrgid(0);
  if (chroot(".") != 0)
    tofe_errc(1, errno, "Can't chroot to \".\"");
}

// ---- Name editing -------------------------------------------------------------

const char *strip_components(const char *path, int count) {
  if (path == nullptr)
    return nullptr;
  const char *p = path;
  while (count > 0) {
    if (*p == '\0')
      return nullptr;
    if (*p == '/')
      --count;
    ++p;
  }
  while (*p == '/')
    ++p;
  return *p == '\0' ? nullptr : p;
}

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool equals_ignoring_case(char c, char upper) {
  return c == upper || c == upper - 'A' + 'a';
}

// Removes what would make `name` absolute or let it climb out of the
// target directory; warns once per run.
void remove_leading_parts(quill *q, std::string &name) {
  if (q->absolute_paths) {
    size_t slashes = name.find_first_not_of('/');
    if (slashes == std::string::npos)
      slashes = name.size();
    if (slashes > 1)
      name.erase(0, slashes - 1);
    return;
  }

  const char *text = name.c_str();
  size_t pos = 0;
  bool only_slashes = true;
  auto at = [&](size_t i) { return i < name.size() ? text[i] : '\0'; };

  // "\\?\", "\\.\" and "\\?\UNC\" (either separator, any case of UNC).
  if (is_separator(at(0)) && is_separator(at(1)) &&
      (at(2) == '.' || at(2) == '?') && is_separator(at(3))) {
    pos = 4;
    if (at(2) == '?' && equals_ignoring_case(at(4), 'U') &&
        equals_ignoring_case(at(5), 'N') && equals_ignoring_case(at(6), 'C') &&
        is_separator(at(7)))
      pos = 8;
    only_slashes = false;
  }

  for (;;) {
    size_t before = pos;
    if (is_ascii_letter(at(pos)) && at(pos + 1) == ':') {
      pos += 2;
      only_slashes = false;
    }
    while (is_separator(at(pos))) {
      if (at(pos + 1) == '.' && at(pos + 2) == '.' && is_separator(at(pos + 3))) {
        pos += 3;
        only_slashes = false;
      } else {
        pos += 1;
      }
    }
    if (pos == before)
      break;
  }

  if (pos > 0) {
    if (!q->warned_leading_slash) {
      if (only_slashes)
        tofe_warnc(0, "Removing leading '%c' from member names", name[0]);
      else
        tofe_warnc(0, "Removing leading drive letter from member names");
      q->warned_leading_slash = true;
    }
    name.erase(0, pos);
  }
  if (name.empty())
    name = ".";
}

// Applies the rules flagged for link targets to one target.  Returns
// false when the entry must be skipped.
bool rewrite_target(quill *q, std::optional<std::string> &target) {
  if (!target)
    return true;
  std::string rewritten;
  int status = apply_substitution(q, target->c_str(), rewritten, 1);
  if (status < 0) {
    tofe_warnc(0, "Invalid substitution, skipping entry");
    return false;
  }
  if (status == 1)
    *target = std::move(rewritten);
  return true;
}

// Whether remove_leading_parts would leave `name` as it is.
bool leading_parts_kept(const quill *q, const char *name) {
  if (q->absolute_paths)
    return !(name[0] == '/' && name[1] == '/');
  if (name[0] == '\0' || is_separator(name[0]))
    return false;
  return !(is_ascii_letter(name[0]) && name[1] == ':');
}

}  // namespace

int edit_names(quill *q, quill_entry_names &names) {
  std::string rewritten;
  int status = apply_substitution(q, names.pathname.c_str(), rewritten, 0);
  if (status < 0) {
    tofe_warnc(0, "Invalid substitution, skipping entry");
    return 1;
  }
  if (status == 1) {
    names.pathname = std::move(rewritten);
    if (names.pathname.empty())
      return -1;
  }
  if (!rewrite_target(q, names.hardlink) || !rewrite_target(q, names.symlink))
    return 1;

  if (q->strip_components > 0) {
    const char *rest = strip_components(names.pathname.c_str(), q->strip_components);
    if (rest == nullptr)
      return 1;
    names.pathname = std::string(rest);
    if (names.hardlink) {
      const char *link_rest =
          strip_components(names.hardlink->c_str(), q->strip_components);
      if (link_rest == nullptr)
        return 1;
      *names.hardlink = std::string(link_rest);
    }
  }

  remove_leading_parts(q, names.pathname);
  // A hard-link target names an earlier member, whose name lost the same
  // leading parts; strip it alike so the link still finds that member and
  // never reaches outside the target directory.
  if (names.hardlink)
    remove_leading_parts(q, *names.hardlink);
  return 0;
}

int edit_pathname(quill *q, tote_entry *entry) {
  const char *pathname = tote_entry_pathname(entry);
  // Without -s rules or --strip-components most names come through
  // unchanged: decide that without copying them.
  if (!q->substitution && q->strip_components <= 0 && pathname != nullptr &&
      leading_parts_kept(q, pathname)) {
    const char *hardlink = tote_entry_hardlink(entry);
    if (hardlink == nullptr || leading_parts_kept(q, hardlink))
      return 0;
  }

  quill_entry_names names;
  names.pathname = pathname != nullptr ? pathname : "";
  if (const char *hardlink = tote_entry_hardlink(entry))
    names.hardlink = std::string(hardlink);
  if (const char *symlink = tote_entry_symlink(entry))
    names.symlink = std::string(symlink);
  const quill_entry_names original = names;

  int status = edit_names(q, names);
  if (status != 0)
    return status;

  if (pathname == nullptr || names.pathname != original.pathname)
    tote_entry_copy_pathname(entry, names.pathname.c_str());
  if (names.hardlink && names.hardlink != original.hardlink)
    tote_entry_copy_hardlink(entry, names.hardlink->c_str());
  if (names.symlink && names.symlink != original.symlink)
    tote_entry_copy_symlink(entry, names.symlink->c_str());
  return 0;
}

// The long-name table of a GNU/SVR4 ar archive being created.
//
// An ar archive is flat: a member keeps only the base name of its path,
// and in this variant a name of 16 bytes or more is stored as "/<offset>"
// into the "//" member, which must come before the first member that
// refers to it.  So before anything is written the operands are gone
// through once to collect those names: the files the walk will find under
// each operand (after the same -C directories and name rewriting as the
// real pass) and the members of every "@archive" operand.  Names that end
// up unused are harmless, so this pass takes every regular file it can
// see and leaves the filters (exclusions, dates, update mode) to the real
// pass; it reports nothing, the real pass does.  Standard input ("@-",
// or "-T -") can be read only once: it is copied into a temporary file
// that the real pass then reads in its place.
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <unistd.h>

#include "archive_index.h"
#include "io.h"
#include "quill.h"
#include "tofe.h"
#include "tree.h"
#include "write.h"

namespace {

// The longest base name the name field holds with its "/" terminator.
constexpr size_t kShortNameMax = 15;

struct tree_closer {
  void operator()(struct tree *t) const { tree_close(t); }
};

struct name_collector {
  quill *q = nullptr;
  // Where relative operands are found, as the real pass's -C changes
  // would leave the working directory ("" = where quill started).
  std::string base;
  std::optional<std::string> pending;
  std::set<std::string> long_names;
  std::string table;  // records in the order first seen

  // A name as the real pass would store it: files from disk have their
  // names rewritten, members copied from another archive do not.
  void add(const std::string &pathname, bool rewrite) {
    quill_entry_names names;
    names.pathname = pathname;
    if (rewrite && edit_names(q, names) != 0)
      return;
    const size_t slash = names.pathname.rfind('/');
    std::string base_name =
        slash == std::string::npos ? names.pathname : names.pathname.substr(slash + 1);
    if (base_name.size() <= kShortNameMax || !long_names.insert(base_name).second)
      return;
    table += base_name;
    table += "/\n";
  }

  // The real pass's set_chdir, without leaving the working directory.
  void change_directory(const char *dir) {
    if (dir[0] == '/' || !pending || pending->empty()) {
      pending = std::string(dir);
      return;
    }
    if (pending->back() == '/')
      pending->pop_back();
    *pending += '/';
    *pending += dir;
  }

  // The real pass's do_chdir: the pending directory becomes the base.
  void enter_pending() {
    if (!pending)
      return;
    if ((*pending)[0] == '/' || base.empty())
      base = *pending;
    else
      base = (base.back() == '/' ? base : base + "/") + *pending;
    pending.reset();
  }

  std::string resolved(const char *path) const {
    if (path[0] == '/' || base.empty())
      return path;
    return (base.back() == '/' ? base : base + "/") + path;
  }

  void walk(const char *operand) {
    if (operand[0] != '/')
      enter_pending();
    const std::string start = resolved(operand);
    std::unique_ptr<struct tree, tree_closer> t(tree_open(start.c_str()));
    if (!t)
      return;
    int r;
    while ((r = tree_next(t.get())) != TREE_DONE) {
      if (r == TREE_FATAL)
        return;
      if (r != TREE_ENTRY)
        continue;
      const bool logical =
          q->symlink_mode == 'L' || (q->symlink_mode == 'H' && tree_current_depth(t.get()) == 0);
      const struct stat *st = logical ? tree_current_stat(t.get()) : nullptr;
      if (st == nullptr)
        st = tree_current_lstat(t.get());
      if (st == nullptr)
        continue;
      const std::string found = tree_current_path(t.get());
      if (S_ISREG(st->st_mode) && found.compare(0, start.size(), start) == 0)
        add(operand + found.substr(start.size()), true);
      const bool is_dir = logical ? tree_current_is_dir(t.get()) != 0
                                  : tree_current_is_physical_dir(t.get()) != 0;
      if (is_dir && !q->no_subdirs)
        (void)tree_descend(t.get());
    }
  }

  // Standard input can be read only once: the rest of it is copied to an
  // unnamed temporary file, positioned at its start; nothing on failure.
  static tofe_fd copy_of_stdin() {
    std::FILE *spool = std::tmpfile();
    if (spool == nullptr)
      return tofe_fd();
    tofe_fd copy(::dup(fileno(spool)));
    std::fclose(spool);
    if (!copy)
      return tofe_fd();
    unsigned char buffer[65536];
    for (;;) {
      ssize_t got = tofe_read(STDIN_FILENO, buffer, sizeof buffer);
      if (got < 0)
        return tofe_fd();
      if (got == 0)
        break;
      if (tofe_write_all(copy.get(), buffer, static_cast<size_t>(got)) != got)
        return tofe_fd();
    }
    if (::lseek(copy.get(), 0, SEEK_SET) != 0)
      return tofe_fd();
    return copy;
  }

  // "@-": the copy is kept for the real pass, which reads it in place of
  // standard input.
  bool copy_stdin() {
    if (q->stdin_copy)
      return false;  // a later "@-" finds standard input used up
    q->stdin_copy = copy_of_stdin();
    return static_cast<bool>(q->stdin_copy);
  }

  void members_of(const char *archive) {
    if (archive[0] != '/')
      enter_pending();
    tofe_read_handle source(tote_read_new());
    if (!source || tote_read_support_format_all(source.get()) != TOTE_OK ||
        tote_read_support_compression_all(source.get()) != TOTE_OK)
      return;
    if (std::strcmp(archive, "-") == 0) {
      if (!copy_stdin() || tote_read_open_fd(source.get(), q->stdin_copy.get(), 10240) != TOTE_OK)
        return;
    } else if (tote_read_open_file(source.get(), resolved(archive).c_str(), 10240) != TOTE_OK) {
      return;
    }
    for (;;) {
      tote_entry *entry = nullptr;
      int r = tote_read_next_header(source.get(), &entry);
      if (r != TOTE_OK && r != TOTE_WARN)
        return;
      if (tofe_is_archive_index(source.get(), entry))
        continue;
      if (tote_entry_filetype(entry) == AE_IFREG && tote_entry_pathname(entry) != nullptr)
        add(tote_entry_pathname(entry), false);
    }
  }

  void names_file() {
    if (q->names_from_file == nullptr)
      return;
    // A list on standard input: the copy takes standard input's place,
    // and is rewound for the real pass afterwards.
    const bool from_stdin = std::strcmp(q->names_from_file, "-") == 0;
    if (from_stdin) {
      tofe_fd copy = copy_of_stdin();
      if (!copy || ::dup2(copy.get(), STDIN_FILENO) < 0)
        return;
    }
    read_names_file();
    if (from_stdin)
      (void)::lseek(STDIN_FILENO, 0, SEEK_SET);
  }

  void read_names_file() {
    tofe_line_reader_ptr reader(tofe_line_reader(q->names_from_file, q->null_separated));
    bool expect_dir = false;
    while (const char *line = tofe_line_reader_next(reader.get())) {
      if (expect_dir) {
        change_directory(line);
        expect_dir = false;
      } else if (!q->null_separated && std::strcmp(line, "-C") == 0) {
        expect_dir = true;
      } else {
        walk(line);
      }
    }
  }

  void operands() {
    for (char **arg = q->argv; arg != nullptr && *arg != nullptr; ++arg) {
      if (std::strncmp(*arg, "-C", 2) == 0) {
        const char *dir = (*arg)[2] != '\0' ? *arg + 2 : arg[1];
        if (dir == nullptr)
          return;
        if ((*arg)[2] == '\0')
          ++arg;
        change_directory(dir);
      } else if ((*arg)[0] == '@') {
        members_of(*arg + 1);
      } else {
        walk(*arg);
      }
    }
  }
};

}  // namespace

std::string collect_ar_long_names(quill *q) {
  name_collector collector;
  collector.q = q;
  collector.pending = q->pending_dir;
  // The real pass gives the one warning about leading "/" removed.
  const bool warned = q->warned_leading_slash;
  q->warned_leading_slash = true;
  collector.names_file();
  collector.operands();
  q->warned_leading_slash = warned;
  if (q->stdin_copy)
    (void)::lseek(q->stdin_copy.get(), 0, SEEK_SET);
  return collector.table;
}

// User and group name caches of the long listings (see names.h).
#include "names.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>

#include "tofe.h"

namespace {

// 0 with the name (left empty when the database has no entry and set no
// error), or the error number.
int database_name(tofe_name_cache::kind kind, int64_t id, std::string &name) {
  errno = 0;
  if (kind == tofe_name_cache::kind::user) {
    struct passwd *pw = getpwuid(static_cast<uid_t>(id));
    if (pw != nullptr) {
      name = pw->pw_name != nullptr ? pw->pw_name : "";
      return 0;
    }
    int e = errno;
    if (e != 0 && e != ENOENT) tofe_warnc(e, "getpwuid(%d) failed", static_cast<int>(id));
    return e;
  }
  struct group *gr = getgrgid(static_cast<gid_t>(id));
  if (gr != nullptr) {
    name = gr->gr_name != nullptr ? gr->gr_name : "";
    return 0;
  }
  int e = errno;
  if (e != 0) tofe_warnc(e, "getgrgid(%d) failed", static_cast<int>(id));
  return e;
}

}  // namespace

const char *tofe_name_cache::lookup(int64_t id) {
  ++probes_;
  slot &s = slots_[static_cast<uint64_t>(id) % kSlots];
  if (s.used) {
    if (s.id == id) {
      ++hits_;
      return s.name.c_str();
    }
    s.used = false;
    s.name.clear();
  }
  std::string name;
  if (database_name(kind_, id, name) != 0) return nullptr;
  if (name.empty()) name = std::to_string(static_cast<unsigned>(id));
  s.id = id;
  s.name = std::move(name);
  s.used = true;
  return s.name.c_str();
}

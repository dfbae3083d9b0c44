/*
 * User and group names for the long listings: the account database is
 * asked once per id and the answer kept in a small direct-mapped cache
 * (101 slots: listings show few distinct owners).
 */
#ifndef TOFE_NAMES_H_INCLUDED
#define TOFE_NAMES_H_INCLUDED

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class tofe_name_cache {
 public:
  enum class kind { user, group };
  explicit tofe_name_cache(kind k) : kind_(k) {}

  /* The name of id; an id the database does not know, or one with an
   * empty name, reads as the decimal id.  Null (nothing cached) when the
   * look-up failed with an error, which is warned about ("getpwuid(%d)
   * failed" / "getgrgid(%d) failed"; ENOENT is not warned about for
   * users).  Valid until the next call. */
  const char *lookup(int64_t id);

  int probes() const { return probes_; }
  int hits() const { return hits_; }
  static constexpr size_t kSlots = 101;

 private:
  struct slot {
    int64_t id = 0;
    bool used = false;
    std::string name;
  };
  kind kind_;
  int probes_ = 0;
  int hits_ = 0;
  std::array<slot, kSlots> slots_{};
};

#endif

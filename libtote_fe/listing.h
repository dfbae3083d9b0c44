/*
 * The long listing line of both front ends: mode string, link count,
 * owner, group, size (or device numbers), date, then the name and a link
 * target, names escaped (escape.h).  Two layouts, each kept as its program
 * has always printed it:
 *   widening  (quill)  "<mode> <links> <owner> <group> <size> <date> ",
 *             the owner column and the group-and-size column only ever
 *             widen during a run; an owner without a name shows "%lu ".
 *   fixed     (wren)   "%s%3d %-8s %-8s %8s %12s " in printf terms.
 * The date shows the time of day when it lies within the layout's recent
 * window of now (taken on the first line), else the year.
 */
#ifndef TOFE_LISTING_H_INCLUDED
#define TOFE_LISTING_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tote_entry.h"

class tofe_long_listing {
 public:
  enum class layout { widening, fixed };
  explicit tofe_long_listing(layout l) : layout_(l) {}

  /* Writes one line for entry to out, without the final newline.  owner
   * and group are the names to show; null or empty shows the numeric id. */
  void print(std::FILE *out, struct tote_entry *entry, const char *owner, const char *group);

  /* The date column of the layout for mtime seen at time now. */
  static std::string date(layout l, int64_t mtime, int64_t now);
  /* Dates in full ("2026-12-21 03:38:00") instead of the layout's short
   * form, and in UTC instead of local time. */
  void set_date_style(bool full_time, bool utc) {
    full_time_ = full_time;
    utc_ = utc;
    date_column_.valid = false;
  }
  static std::string date(layout l, int64_t mtime, int64_t now, bool full_time, bool utc);

 private:
  // The owner and date columns repeat from one entry to the next in most
  // archives: each keeps the last text it made and the input it came from.
  struct owner_column {
    bool valid = false;
    bool had_name = false;
    std::string name;
    int64_t id = 0;
    std::string text;
    const std::string &get(const char *entry_name, int64_t entry_id, bool trailing_space);
  };
  struct date_column {
    bool valid = false;
    int64_t mtime = 0;
    std::string text;
  };

  void print_widening(std::FILE *out, struct tote_entry *entry, const char *owner,
                      const char *group);
  void print_fixed(std::FILE *out, struct tote_entry *entry, const char *owner,
                   const char *group);
  const std::string &date_for(int64_t mtime);

  layout layout_;
  bool full_time_ = false;
  bool utc_ = false;
  bool have_now_ = false;
  int64_t now_ = 0;
  size_t owner_width_ = 6;
  size_t size_width_ = 13;
  owner_column user_column_;
  owner_column group_column_;
  date_column date_column_;
  std::string line_;
};

#endif

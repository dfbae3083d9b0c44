// The long listing line shared by quill and wren (see listing.h).
#include "listing.h"

#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>

#include "escape.h"

namespace {

// Half a year (quill) and 182 days (wren): dates closer to now than this
// show the time of day.
constexpr int64_t widening_recent = 15768000;
constexpr int64_t fixed_recent = 15724800;

// The longest value, -9223372036854775808, takes 20 characters and a NUL, so 24 bytes are enough.
std::string decimal(int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

// Digits are produced from the last to the first, filling the array from its end: 120 stores '0',
// '2', '1'. The loop body runs once even for 0, which gives "0".
void append_number(std::string &line, uint64_t value) {
  char digits[24];
  char *p = digits + sizeof digits;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  line.append(p, static_cast<size_t>(digits + sizeof digits - p));
}

void append_padding(std::string &line, size_t width, size_t used) {
  // The test also keeps the unsigned subtraction from wrapping when the text is wider than its
  // column.
  if (width > used) line.append(width - used, ' ');
}

bool is_device(struct tote_entry *entry) {
  mode_t type = tote_entry_filetype(entry);
  return type == AE_IFCHR || type == AE_IFBLK;
}

// A device shows its numbers in place of a size, for example "8,1".
std::string size_text(struct tote_entry *entry) {
  if (!is_device(entry)) return decimal(tote_entry_size(entry));
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%lu,%lu",
                static_cast<unsigned long>(tote_entry_rdevmajor(entry)),
                static_cast<unsigned long>(tote_entry_rdevminor(entry)));
  return numbers;
}

// Null and empty names count alike as missing, and the callers then print the numeric id.
bool has_name(const char *name) { return name != nullptr && name[0] != '\0'; }

// The name and link target, escaped, after the columns.
void print_names(std::FILE *out, struct tote_entry *entry) {
  tofe_fprintf_escaped(out, "%s", tote_entry_pathname(entry));
  // The hard link is asked for first, so an entry with both targets shows only " link to ".
  if (const char *hardlink = tote_entry_hardlink(entry))
    tofe_fprintf_escaped(out, " link to %s", hardlink);
  else if (const char *symlink = tote_entry_symlink(entry))
    tofe_fprintf_escaped(out, " -> %s", symlink);
}

}  // namespace

std::string tofe_long_listing::date(layout l, int64_t mtime, int64_t now) {
  return date(l, mtime, now, false, false);
}

std::string tofe_long_listing::date(layout l, int64_t mtime, int64_t now, bool full_time,
                                    bool utc) {
  // Both ends of the window count as recent. With now at 1000000000, the widening layout shows the
  // time of day from 984232000 to 1015768000.
  const int64_t window = l == layout::widening ? widening_recent : fixed_recent;
  // Compared without differences, so that crafted times cannot wrap.
  const bool recent = mtime >= now - window && mtime <= now + window;
  // The two spaces before the year make up for the shorter field: "Jan  5 10:30" and "Jan  5
  // 2020" are both 12 characters.
  const char *format = full_time ? "%Y-%m-%d %H:%M:%S" : recent ? "%b %e %H:%M" : "%b %e  %Y";
  const char *unknown = l == layout::widening ? "??? ?? ??:??" : nullptr;
  struct tm broken_down;
  bool known = false;
  if (mtime >= static_cast<int64_t>(LONG_MIN) && mtime <= static_cast<int64_t>(LONG_MAX)) {
    time_t t = static_cast<time_t>(mtime);
    // The round trip catches a time_t too narrow for the value, which would otherwise print a
    // wrong date.
    known = static_cast<int64_t>(t) == mtime &&
            (utc ? gmtime_r(&t, &broken_down) : localtime_r(&t, &broken_down)) != nullptr;
  }
  char buffer[100];
  // strftime returns 0 when the text does not fit, 32 bytes in the fixed layout. That is treated
  // like an unknown time: widening prints question marks, fixed prints the raw seconds.
  if (!known || std::strftime(buffer, l == layout::fixed ? 32 : sizeof buffer, format,
                              &broken_down) == 0)
    return unknown != nullptr ? unknown : decimal(mtime);
  return buffer;
}

// Remembers the text of the last owner, so runs of entries with one owner format it once. The
// reference is valid until the next call on the same column.
const std::string &tofe_long_listing::owner_column::get(const char *entry_name, int64_t entry_id,
                                                        bool trailing_space) {
  const bool named = has_name(entry_name);
  // Comparing named with had_name forces a rebuild when an entry switches between a name and a
  // bare id, even if the id is equal.
  const bool same = valid && named == had_name && (named ? name == entry_name : id == entry_id);
  if (!same) {
    if (named) {
      text = tofe_escaped_bytes(entry_name);
    } else {
      char number[32];
      // The id is cut to 32 unsigned bits, so -1 prints as 4294967295.
      std::snprintf(number, sizeof number, trailing_space ? "%lu " : "%lu",
                    static_cast<unsigned long>(static_cast<uint32_t>(entry_id)));
      text = number;
    }
    valid = true;
    had_name = named;
    if (named) name = entry_name;
    id = entry_id;
  }
  return text;
}

const std::string &tofe_long_listing::date_for(int64_t mtime) {
  // The clock is read once per listing, so all lines are judged against the same moment and a
  // cached date stays valid.
  if (!have_now_) {
    now_ = static_cast<int64_t>(std::time(nullptr));
    have_now_ = true;
  }
  if (!date_column_.valid || date_column_.mtime != mtime) {
    date_column_.text = date(layout_, mtime, now_, full_time_, utc_);
    date_column_.mtime = mtime;
    date_column_.valid = true;
  }
  return date_column_.text;
}

void tofe_long_listing::print(std::FILE *out, struct tote_entry *entry, const char *owner,
                              const char *group) {
  if (layout_ == layout::widening)
    print_widening(out, entry, owner, group);
  else
    print_fixed(out, entry, owner, group);
  print_names(out, entry);
}

void tofe_long_listing::print_widening(std::FILE *out, struct tote_entry *entry,
                                       const char *owner, const char *group) {
  line_.clear();
  line_ += tote_entry_strmode(entry);
  line_ += ' ';
  append_number(line_, tote_entry_nlink(entry));
  line_ += ' ';

  const std::string &user_text = user_column_.get(owner, tote_entry_uid(entry), true);
  // The width only grows: lines already printed stay as they are, and later ones align to the
  // widest owner so far.
  if (user_text.size() > owner_width_) owner_width_ = user_text.size();
  line_ += user_text;
  append_padding(line_, owner_width_, user_text.size());
  line_ += ' ';

  const std::string &group_text = group_column_.get(group, tote_entry_gid(entry), false);
  line_ += group_text;
  const size_t g = group_text.size();
  const std::string size = size_text(entry);
  // Group and size share one column, kept at least one wider than both together. "staff" and
  // "1234" need 5 + 4 = 9, so a width of 9 becomes 10 and one space separates them. This also
  // keeps size_width_ - g from wrapping.
  if (g + size.size() >= size_width_) size_width_ = g + size.size() + 1;
  append_padding(line_, size_width_ - g, size.size());
  line_ += size;

  line_ += ' ';
  line_ += date_for(tote_entry_mtime(entry));
  line_ += ' ';
  std::fwrite(line_.data(), 1, line_.size(), out);
}

void tofe_long_listing::print_fixed(std::FILE *out, struct tote_entry *entry, const char *owner,
                                    const char *group) {
  const std::string user_text =
      has_name(owner) ? tofe_escaped_bytes(owner) : decimal(tote_entry_uid(entry));
  const std::string group_text =
      has_name(group) ? tofe_escaped_bytes(group) : decimal(tote_entry_gid(entry));
  const std::string size = size_text(entry);
  const std::string &when = date_for(tote_entry_mtime(entry));
  // The widths are minimums: a longer name or a full date is not cut but pushes the rest of its
  // line to the right.
  std::fprintf(out, "%s%3d %-8s %-8s %8s %12s ", tote_entry_strmode(entry),
               static_cast<int>(tote_entry_nlink(entry)), user_text.c_str(), group_text.c_str(),
               size.c_str(), when.c_str());
}

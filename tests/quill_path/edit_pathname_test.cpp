// edit_pathname on an entry must give what edit_names gives on the same
// names, including when it decides without copying them (no -s rules and
// no --strip-components), and must warn the same way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quill.h"
#include "tofe.h"

namespace {

// Runs each row of names through both edit_names, on a plain record of strings, and edit_pathname,
// on a real entry, and requires the same status, the same standard error text and, where the
// status is 0, the same three names. The expected values are whatever edit_names produces, so the
// table holds only inputs. The whole table runs once for each value of absolute_paths.
struct EntryNames {
  const char *pathname;   // null: unset
  const char *hardlink;
  const char *symlink;
};

// Rows whose hard link is absolute, has a drive letter or is empty keep an ordinary pathname, so a
// difference there comes from the link alone.
const EntryNames name_cases[] = {
    {"dir/file", nullptr, nullptr},
    {"dir/file", "other", nullptr},
    {"dir/file", nullptr, "/abs/target"},
    {"dir/file", "/etc/passwd", nullptr},
    {"dir/file", "//x", nullptr},
    {"dir/file", "C:x", nullptr},
    {"dir/file", "", nullptr},
    {"/etc/passwd", nullptr, nullptr},
    {"//x", nullptr, nullptr},
    {"\\x", nullptr, nullptr},
    {"c:x", nullptr, nullptr},
    {"1:x", nullptr, nullptr},
    {"\\\\?\\UNC\\s\\f", nullptr, nullptr},
    {"../x", "../y", nullptr},
    {"", nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {"/", nullptr, nullptr},
};

std::string shown(const char *text) { return text != nullptr ? text : "(none)"; }

class EditPathname : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { tofe_set_progname("quill", "quill"); }
};

TEST_P(EditPathname, AgreesWithEditNames) {
  for (const EntryNames &c : name_cases) {
    SCOPED_TRACE(shown(c.pathname) + " / " + shown(c.hardlink) + " / " + shown(c.symlink));
    quill by_names;
    by_names.absolute_paths = GetParam();
    // The record's pathname can't be unset, so a null one is passed as "" here, while the entry
    // below really has none.
    quill_entry_names names{c.pathname != nullptr ? c.pathname : "", std::nullopt, std::nullopt};
    if (c.hardlink != nullptr) names.hardlink = c.hardlink;
    if (c.symlink != nullptr) names.symlink = c.symlink;
    testing::internal::CaptureStderr();
    const int expected_status = edit_names(&by_names, names);
    const std::string expected_err = testing::internal::GetCapturedStderr();

    // A second record is needed because the leading-part warning is given once per record; sharing
    // one would silence this call.
    quill by_entry;
    by_entry.absolute_paths = GetParam();
    tote_entry *entry = tote_entry_new();
    ASSERT_NE(entry, nullptr);
    if (c.pathname != nullptr) tote_entry_copy_pathname(entry, c.pathname);
    if (c.hardlink != nullptr) tote_entry_copy_hardlink(entry, c.hardlink);
    if (c.symlink != nullptr) tote_entry_copy_symlink(entry, c.symlink);
    testing::internal::CaptureStderr();
    const int status = edit_pathname(&by_entry, entry);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, expected_status);
    EXPECT_EQ(err, expected_err);
    // After a nonzero status the entry is to be skipped, so its names are not compared.
    if (status == 0) {
      EXPECT_EQ(shown(tote_entry_pathname(entry)), names.pathname);
      EXPECT_EQ(shown(tote_entry_hardlink(entry)), names.hardlink.value_or("(none)"));
      EXPECT_EQ(shown(tote_entry_symlink(entry)), names.symlink.value_or("(none)"));
    }
    tote_entry_free(entry);
  }
}

INSTANTIATE_TEST_SUITE_P(AbsolutePaths, EditPathname, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "Kept" : "Stripped");
                         });

}  // namespace

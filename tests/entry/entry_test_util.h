// Small helpers shared by the entry tests.
#pragma once

#include <clocale>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "test_handles.h"
#include "tote_entry.h"

namespace entry_test {

using EntryPtr = tote_test::Entry;

// Creates entries, switches locales and makes C strings comparable for the entry tests.
inline EntryPtr make_entry() {
  EntryPtr entry(tote_entry_new());
  EXPECT_NE(entry, nullptr);
  return entry;
}

// Switches the whole process locale for one scope.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char *name) {
    const char *old = setlocale(LC_ALL, nullptr);
    // Copied because the next setlocale call may overwrite the returned string.
    saved_ = old ? old : "C";
    // A failed switch leaves the current locale in force.
    available_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { setlocale(LC_ALL, saved_.c_str()); }
  bool available() const { return available_; }

 private:
  std::string saved_;
  bool available_ = false;
};

// Null becomes "(none)", so comparing an unset field fails cleanly instead of dereferencing null.
inline std::string str(const char *text) { return text ? std::string(text) : std::string("(none)"); }
inline std::wstring wstr(const wchar_t *text) { return text ? std::wstring(text) : std::wstring(L"(none)"); }

}  // namespace entry_test

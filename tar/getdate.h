// Free-form date expressions ("2009-01-15", "15 jan 2009 10:30 pm",
// "yesterday", "2 weeks ago", "last tuesday") turned into seconds since the
// epoch.
#pragma once

#include <cstdint>

// Returns the time that text names, relative to now where it is relative,
// or -1 when it cannot be read or names a date outside 1970..2038. A
// computed time of exactly -1 is returned as 0. Local time comes from the
// TZ rules in effect. Not re-entrant.
int64_t get_date(int64_t now, const char *text);

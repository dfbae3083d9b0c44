// --progress: a live status line on standard error.
//
// On a terminal the line is redrawn in place ("\r", the text, then
// "erase to end of line") at most ten times a second, cut to the
// terminal's width so that it never wraps, and erased whenever other
// output is due (diagnostics through the front end's hook, -v names,
// listing lines) and at the end.  With --progress=plain the same text is
// printed as ordinary lines, one every few seconds and one at the end,
// whether or not standard error is a terminal.  Without a terminal and
// without "plain" nothing is printed.
//
// The line shows the files and bytes done and the rate; when a regular
// archive file is read, also how much of it has been read and the time
// left at the rate so far.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quill.h"
#include "tofe.h"

namespace {

constexpr int64_t kTerminalInterval = 100'000'000;     // ns between redraws
constexpr int64_t kPlainInterval = 3'000'000'000;      // ns between plain lines

struct progress_state {
  char mode = 0;               // 0: off, 't' terminal, 'p' plain
  bool verbose = false;
  tote *handle = nullptr;      // null between runs
  bool reading = false;
  int64_t archive_size = -1;
  int64_t started = 0;         // monotonic ns
  int64_t next_draw = 0;
  bool shown = false;          // the terminal line is on the screen
  int64_t entries = 0;         // entries read so far (reading modes)
};

progress_state state;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "12.3 MiB" style: bytes below 1 KiB plain, else one decimal.
std::string human_bytes(double value) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (value >= 1024.0 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string duration_text(int64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

std::string status_text(int64_t at) {
  const double elapsed = static_cast<double>(at - state.started) / 1e9;
  const int64_t bytes = tote_position_uncompressed(state.handle);
  const int64_t files = state.reading ? state.entries : tote_file_count(state.handle);
  std::string text = std::to_string(files < 0 ? 0 : files);
  text += files == 1 ? " file, " : " files, ";
  text += human_bytes(static_cast<double>(bytes < 0 ? 0 : bytes));
  if (elapsed > 0.0) {
    text += ", ";
    text += human_bytes(static_cast<double>(bytes < 0 ? 0 : bytes) / elapsed);
    text += "/s";
  }
  if (state.reading && state.archive_size > 0) {
    int64_t read = tote_position_compressed(state.handle);
    if (read < 0)
      read = 0;
    if (read > state.archive_size)
      read = state.archive_size;
    const int percent = static_cast<int>(read * 100 / state.archive_size);
    text += ", " + std::to_string(percent) + "% of archive";
    if (read > 0 && elapsed > 0.0) {
      const double left = static_cast<double>(state.archive_size - read) * elapsed /
                          static_cast<double>(read);
      text += ", " + duration_text(static_cast<int64_t>(left + 0.5)) + " left";
    }
  }
  return text;
}

size_t terminal_width() {
  struct winsize size {};
  if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return size.ws_col;
  return 80;
}

void draw(int64_t at) {
  std::string line;
  if (tofe_progname != nullptr) {
    line = tofe_progname;
    line += ": ";
  }
  line += status_text(at);
  // Whatever standard output holds goes first, so that the two streams
  // keep their order on a shared terminal.
  std::fflush(stdout);
  if (state.mode == 'p') {
    std::fprintf(stderr, "%s\n", line.c_str());
  } else {
    const size_t width = terminal_width();
    if (line.size() >= width)
      line.resize(width - 1);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    state.shown = true;
  }
  std::fflush(stderr);
}

void hide_for_diagnostic() { progress_hide(); }

}  // namespace

void progress_start(quill *q, tote *handle, int64_t archive_size) {
  state.mode = 0;
  if (q->progress_mode == 'p' || (q->progress_mode == 't' && isatty(2)))
    state.mode = q->progress_mode;
  if (state.mode == 0)
    return;
  state.verbose = q->verbose > 0 && q->mode != 't';
  state.handle = handle;
  state.reading = std::strchr("txd", q->mode) != nullptr;
  state.archive_size = archive_size;
  state.started = now_ns();
  // The terminal line appears at the first chance; plain lines only once
  // there is progress to tell.
  state.next_draw = state.started + (state.mode == 'p' ? kPlainInterval : 0);
  state.shown = false;
  state.entries = 0;
  tofe_before_diagnostic = hide_for_diagnostic;
}

void progress_tick(bool between_entries) {
  if (state.handle == nullptr || (state.verbose && !between_entries))
    return;
  const int64_t at = now_ns();
  if (at < state.next_draw)
    return;
  state.next_draw = at + (state.mode == 'p' ? kPlainInterval : kTerminalInterval);
  draw(at);
}

void progress_count_entry() { ++state.entries; }

void progress_hide() {
  if (!state.shown)
    return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  state.shown = false;
}

void progress_end() {
  if (state.handle == nullptr)
    return;
  if (state.mode == 'p')
    draw(now_ns());
  progress_hide();
  state.handle = nullptr;
  tofe_before_diagnostic = nullptr;
}

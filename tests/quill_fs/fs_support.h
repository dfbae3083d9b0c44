// Helpers of the tests that set quill against the file system: sparse
// files with a chosen layout and their data maps, and file lists of a
// tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace fs_test {

using tote_test::RunOptions;
using tote_test::RunResult;

inline RunResult quill(const std::vector<std::string> &args, RunOptions options = {}) {
  options.env.emplace("TZ", "UTC");
  options.env.emplace("LC_ALL", "C");
  return tote_test::run_quill(args, options);
}

// (offset, length) runs of data.
using data_map = std::vector<std::pair<int64_t, int64_t>>;

// A file of `size` bytes holding a distinct byte pattern in each run of
// `data` and holes everywhere else.
inline void make_sparse_file(const std::string &path, int64_t size, const data_map &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (size_t i = 0; i < data.size(); ++i) {
    std::string bytes(static_cast<size_t>(data[i].second), static_cast<char>('A' + i));
    for (size_t j = 0; j < bytes.size(); j += 97) bytes[j] = static_cast<char>('a' + j % 26);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), data[i].first),
              static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// The file's data runs as SEEK_DATA/SEEK_HOLE report them.
inline data_map read_data_map(const std::string &path) {
  data_map runs;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return runs;
  const off_t size = lseek(fd, 0, SEEK_END);
  for (off_t at = 0; at < size;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    runs.emplace_back(data, hole - data);
    at = hole;
  }
  close(fd);
  return runs;
}

inline int64_t allocated_bytes(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// Every path below root, relative to it, sorted; directories end in "/".
inline std::vector<std::string> tree_names(const std::string &root) {
  std::vector<std::string> names;
  for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
    std::string name = std::filesystem::relative(item.path(), root).string();
    if (item.is_directory() && !item.is_symlink()) name += "/";
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fs_test

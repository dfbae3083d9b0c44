// Fuzz target: the mtree reader through the read core, from memory, in
// blocks of a size the first byte picks.  The reader looks up the files an mtree
// description names, so each input is read inside a scratch directory
// holding one object of each common kind ("f", "d", "l", "p"); the working
// directory is restored afterwards for the fuzzer's own relative paths.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_read_harness.h"

namespace {

/* Descriptor of the scratch directory, or -1. */
int make_scratch_directory() {
  const char *tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_mtree_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return -1;
  std::string f = dir + "/f";
  if (FILE *file = std::fopen(f.c_str(), "w")) {
    std::fputs("mtree fuzz data\n", file);
    std::fclose(file);
  }
  (void)mkdir((dir + "/d").c_str(), 0755);
  (void)symlink("f", (dir + "/l").c_str());
  (void)mkfifo((dir + "/p").c_str(), 0644);
  return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int scratch = make_scratch_directory();
  static const int home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  static const size_t block_sizes[] = {1, 7, 300, 512, 10240, 1 << 20};
  if (scratch >= 0) (void)fchdir(scratch);
  fuzz_read_archive(data, size, {block_sizes, true},
                    [](struct tote *a) { tote_read_support_format_mtree(a); });
  if (home >= 0) (void)fchdir(home);
  return 0;
}

// quill -c with each compression option: the peer tool accepts the stream,
// GNU tar extracts the same tree, quill reads it back; levels through
// --options; -r and -u refuse compressed archives; failing external
// programs exit 1 with a message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filters_write_util.h"

using filters_write::noise;
using filters_write::sample_data;
using tote_test::TempDir;
using tote_test::quill_path;
using tote_test::read_file;
using tote_test::run;
using tote_test::RunOptions;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;

namespace {

// A small tree: text, noise, an empty file, a subdirectory, a symlink.
void make_tree(const TempDir& dir) {
  // A single mkdir -p creates tree, tree/sub and tree/sub/deeper, and it runs first because the
  // files below go into these directories.
  sh("mkdir -p " + shell_quote(dir / "tree/sub/deeper"));
  write_file(dir / "tree/text.txt", sample_data(120000, 21));
  write_file(dir / "tree/sub/noise.bin", noise(50000, 5));
  write_file(dir / "tree/sub/deeper/empty", "");
  // The link target is relative, so the link still points to its neighbour text.txt after the tree
  // is extracted under another directory.
  sh("ln -s text.txt " + shell_quote(dir / "tree/link"));
}

// One row per way of asking for compression. The tests run quill with quill_args, then hand the
// result to the two peer commands, so all three fields must describe the same stream format.
struct Option {
  std::vector<std::string> quill_args;  // compression options for quill -c
  // The file name goes at the very end, even after a redirection: the compress row becomes
  // "compress -dc >/dev/null FILE", which the shell reads as the file being an argument of
  // compress.
  std::string peer_test;                // integrity check, file appended
  std::string gnu_tar_flag;             // GNU tar's option for the same stream
};

const std::vector<Option>& options() {
  // Built on the first call and shared by reference afterwards. The --use-compress-program row
  // runs gzip, so it has the same peer check and tar flag as -z; the lz4 row reaches its tool
  // through tar's -I.
  static const std::vector<Option> list = {
      {{"-z"}, "gzip -t", "-z"},
      {{"-j"}, "bzip2 -t", "-j"},
      {{"-J"}, "xz -t", "-J"},
      {{"--lzma"}, "xz --format=lzma -t", "--lzma"},
      {{"-Z"}, "compress -dc >/dev/null", "-Z"},
      {{"--use-compress-program", "gzip"}, "gzip -t", "-z"},
      {{"--zstd"}, "zstd -q -t", "--zstd"},
      {{"--lz4"}, "lz4 -q -t", "-I lz4"},
  };
  return list;
}

// Builds the argument vector with the extra options between -c and -f: {"-z"} gives quill -c -z -f
// ARCHIVE tree. The operand tree is relative, so the command must run with the directory prepared
// by make_tree as its working directory.
std::vector<std::string> quill_create(const std::vector<std::string>& extra,
                                      const std::string& archive) {
  std::vector<std::string> args = {quill_path(), "-c"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-f", archive, "tree"});
  return args;
}

TEST(QuillCompress, PeersAcceptAndGnuTarExtractsTheSameTree) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const Option& o : options()) {
    // The empty string stands for no --format argument at all, so the default format is covered as
    // well as the two named ones.
    for (const char* format : {"", "ustar", "pax"}) {
      SCOPED_TRACE(o.quill_args[0] + " " + format);
      std::vector<std::string> extra = o.quill_args;
      if (format[0] != '\0') extra.insert(extra.end(), {"--format", format});
      auto made = run(quill_create(extra, dir / "a"), in_dir);
      // The path a is reused by every combination, so the test stops here on failure instead of
      // checking an archive left by the previous pass.
      ASSERT_EQ(made.status, 0) << made.err;
      EXPECT_EQ(sh(o.peer_test + " " + shell_quote(dir / "a")).status, 0);

      // Both target directories are emptied for each combination; otherwise files extracted in an
      // earlier pass could hide a member missing from this archive.
      sh("rm -rf " + shell_quote(dir / "gnu") + " " + shell_quote(dir / "ours") + "; mkdir " +
         shell_quote(dir / "gnu") + " " + shell_quote(dir / "ours"));
      auto gnu = sh("tar -x " + o.gnu_tar_flag + " -f " + shell_quote(dir / "a") + " -C " +
                    shell_quote(dir / "gnu"));
      EXPECT_EQ(gnu.status, 0) << gnu.err;
      // diff exits 0 only if both trees hold the same names and contents. With --no-dereference
      // the symlink is compared as a link and not through the file it points to.
      auto same = sh("diff -r --no-dereference " + shell_quote(dir / "tree") + " " +
                     shell_quote(dir / "gnu/tree"));
      EXPECT_EQ(same.status, 0) << same.out << same.err;

      // quill detects the compression on reading.
      auto ours = run({quill_path(), "-x", "-f", dir / "a", "-C", dir / "ours"});
      EXPECT_EQ(ours.status, 0) << ours.err;
      EXPECT_EQ(sh("diff -r --no-dereference " + shell_quote(dir / "tree") + " " +
                   shell_quote(dir / "ours/tree"))
                    .status,
                0);
    }
  }
}

// To standard output (a pipe: full final blocks) the streams stay valid.
TEST(QuillCompress, StandardOutputStreams) {
  TempDir dir;
  make_tree(dir);
  for (const Option& o : options()) {
    SCOPED_TRACE(o.quill_args[0]);
    std::string args;
    for (const std::string& a : o.quill_args) args += " " + shell_quote(a);
    // Each && step runs only if the one before succeeded, and the pipe to sort belongs to the tar
    // step alone. The peer check prints nothing on success, so r.out is just the sorted member
    // list.
    auto r = sh("cd " + shell_quote(dir.path()) + " && " + shell_quote(quill_path()) + " -c" +
                args + " -f - tree > out && " + o.peer_test + " out && tar -t " +
                o.gnu_tar_flag + " -f out | sort");
    EXPECT_EQ(r.status, 0) << r.err;
    // Seven entries: three directories with a trailing slash, three regular files and the link.
    // Sorting makes the result independent of the order in which quill walks the tree.
    EXPECT_EQ(r.out, "tree/\ntree/link\ntree/sub/\ntree/sub/deeper/\ntree/sub/deeper/empty\n"
                     "tree/sub/noise.bin\ntree/text.txt\n");
  }
}

TEST(QuillCompress, OptionsSetTheLevel) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  struct Case {
    const char* flag;
    const char* module;
  };
  // The module name is the prefix that addresses an option to one compressor, as in
  // gzip:compression-level=1.
  for (const Case& c : {Case{"-z", "gzip"}, Case{"-j", "bzip2"}, Case{"-J", "xz"},
                        Case{"--zstd", "zstd"}, Case{"--lz4", "lz4"}}) {
    SCOPED_TRACE(c.flag);
    std::string low = dir / "low", high = dir / "high";
    // The low level uses the prefixed form and the high level below the bare one, so both
    // spellings of the option have to work for the outputs to differ.
    ASSERT_EQ(run(quill_create({c.flag, "--options", std::string(c.module) + ":compression-level=1"},
                               low),
                  in_dir)
                  .status,
              0);
    ASSERT_EQ(run(quill_create({c.flag, "--options", "compression-level=9"}, high), in_dir).status,
              0);
    // Same archive, different compressed bytes (gzip's MTIME aside).
    EXPECT_NE(read_file(low).substr(10), read_file(high).substr(10));
    // Equal listings show that the differing bytes come from the compression and not from
    // different members.
    EXPECT_EQ(run({quill_path(), "-t", "-f", low}).out, run({quill_path(), "-t", "-f", high}).out);
  }
  // bzip2's level is its block size, named in the stream header.
  std::string one = dir / "one.bz2";
  ASSERT_EQ(run(quill_create({"-j", "--options", "compression-level=1"}, one), in_dir).status, 0);
  // The digit after BZh is the level, so the 1 shows that the value given to --options arrived in
  // the encoder.
  EXPECT_EQ(read_file(one).substr(0, 4), "BZh1");
}

TEST(QuillCompress, AppendAndUpdateRefuseCompressedArchives) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const char* flag : {"-z", "-j", "-J", "--lzma", "-Z", "--zstd", "--lz4"}) {
    SCOPED_TRACE(flag);
    ASSERT_EQ(run(quill_create({flag}, dir / "a"), in_dir).status, 0);
    // Taken once per flag, before either mode runs, so both refusals are held to the bytes of the
    // freshly written archive.
    std::string before = read_file(dir / "a");
    for (const char* mode : {"-r", "-u"}) {
      // tree/text.txt exists, so the refusal is due to the archive and not to a missing operand.
      auto r = run({quill_path(), mode, "-f", dir / "a", "tree/text.txt"}, in_dir);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("Cannot append to compressed archive."), std::string::npos) << r.err;
      EXPECT_EQ(read_file(dir / "a"), before);
    }
  }
}

TEST(QuillCompress, FailingProgramsExitOne) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  // One program cannot be started and the other starts but exits non-zero; both must end in the
  // same message.
  for (const char* program : {"no-such-program-for-tote-tests", "false"}) {
    SCOPED_TRACE(program);
    auto r = run(quill_create({"--use-compress-program", program}, dir / "a"), in_dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Filter exited with failure."), std::string::npos) << r.err;
  }
}

// The compression a finished archive was read with, by our reader.
int compression_of(const std::string& path) {
  // The reader is given every compression and format, so the code it reports comes from the
  // archive's contents. The rows below that pair a .tar.gz name with --lz4 depend on this.
  tote* a = tote_read_new();
  tote_read_support_compression_all(a);
  tote_read_support_format_all(a);
  // Remains -1 if the open or the first header fails, and the caller's comparison then reports the
  // mismatch.
  int code = -1;
  tote_entry* entry = nullptr;
  if (tote_read_open_filename(a, path.c_str(), 10240) == TOTE_OK &&
      tote_read_next_header(a, &entry) == TOTE_OK)
    code = tote_compression(a);
  tote_read_finish(a);
  return code;
}

// -a: the stage follows the archive's suffix; anything else is plain; a
// compression option given as well wins.
TEST(QuillCompress, AutoCompressBySuffix) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  // Matching is case-sensitive: .taz means gzip but .taZ compress, and .TGZ and .tar.z stay plain.
  // Only the end of the name counts, so x.tar.gz.part is plain too. The last three rows add an
  // explicit option that contradicts the suffix.
  const struct {
    const char* name;
    int code;
    const char* also;  // another option on the same command line
  } cases[] = {
      {"x.tar.gz", TOTE_COMPRESSION_GZIP, ""},     {"x.tgz", TOTE_COMPRESSION_GZIP, ""},
      {"x.taz", TOTE_COMPRESSION_GZIP, ""},        {"x.tar.bz2", TOTE_COMPRESSION_BZIP2, ""},
      {"x.tbz", TOTE_COMPRESSION_BZIP2, ""},       {"x.tbz2", TOTE_COMPRESSION_BZIP2, ""},
      {"x.tz2", TOTE_COMPRESSION_BZIP2, ""},       {"x.tar.xz", TOTE_COMPRESSION_XZ, ""},
      {"x.txz", TOTE_COMPRESSION_XZ, ""},          {"x.tar.lzma", TOTE_COMPRESSION_LZMA, ""},
      {"x.tlz", TOTE_COMPRESSION_LZMA, ""},        {"x.tar.Z", TOTE_COMPRESSION_COMPRESS, ""},
      {"x.taZ", TOTE_COMPRESSION_COMPRESS, ""},    {"x.tar.zst", TOTE_COMPRESSION_ZSTD, ""},
      {"x.tzst", TOTE_COMPRESSION_ZSTD, ""},       {"x.tar.lz4", TOTE_COMPRESSION_LZ4, ""},
      {"x.tar", TOTE_COMPRESSION_NONE, ""},        {"x.tar.gz.part", TOTE_COMPRESSION_NONE, ""},
      {"x.TGZ", TOTE_COMPRESSION_NONE, ""},        {"x.tar.z", TOTE_COMPRESSION_NONE, ""},
      {"x.tar.gz", TOTE_COMPRESSION_LZ4, "--lz4"}, {"x.tar", TOTE_COMPRESSION_ZSTD, "--zstd"},
      {"x.tar.xz", TOTE_COMPRESSION_GZIP, "-z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.also);
    const std::string archive = dir / c.name;
    std::vector<std::string> extra = {"-a"};
    if (c.also[0] != '\0') extra.push_back(c.also);
    auto made = run(quill_create(extra, archive), in_dir);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(compression_of(archive), c.code);
    // Some names occur in two rows, such as x.tar.gz, so each archive is removed before the next
    // row is written.
    sh("rm -f " + shell_quote(archive));
  }
  // The long name, and -a on reading changes nothing.
  ASSERT_EQ(run(quill_create({"--auto-compress"}, dir / "y.tzst"), in_dir).status, 0);
  EXPECT_EQ(compression_of(dir / "y.tzst"), TOTE_COMPRESSION_ZSTD);
  auto listed = run({quill_path(), "-t", "-a", "-f", dir / "y.tzst"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("tree/text.txt"), std::string::npos);
}

// What GNU tar compresses with the two codecs, quill extracts.
TEST(QuillCompress, ReadsGnuTarZstdAndLz4) {
  TOTE_REQUIRE_PEER_OR_SKIP("tar", "zstd", "lz4");
  TempDir dir;
  make_tree(dir);
  // The strings go into the shell command unquoted, because their own single quotes must keep a
  // program and its arguments together as one -I value. --long=27 asks for a window of 2^27 bytes
  // (128 MiB), and lz4 -l writes the legacy frame format.
  for (const char* flag : {"--zstd", "-I lz4", "-I 'zstd -19 --long=27'", "-I 'lz4 -l'"}) {
    SCOPED_TRACE(flag);
    const std::string archive = dir / "gnu.tar";
    auto made = sh("cd " + shell_quote(dir.path()) + " && tar -c " + flag + " -f gnu.tar tree");
    ASSERT_EQ(made.status, 0) << made.err;
    sh("rm -rf " + shell_quote(dir / "ours") + " && mkdir " + shell_quote(dir / "ours"));
    // No compression option is passed and the name gnu.tar gives no hint, so quill has to
    // recognise the codec from the data.
    auto ours = run({quill_path(), "-x", "-f", archive, "-C", dir / "ours"});
    EXPECT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(sh("diff -r --no-dereference " + shell_quote(dir / "tree") + " " +
                 shell_quote(dir / "ours/tree")).status, 0);
  }
}

// Cut short or damaged: what was complete is listed, then exit 1 with the
// reason.
TEST(QuillCompress, DamagedZstdAndLz4ExitOne) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  for (const char* flag : {"--zstd", "--lz4"}) {
    SCOPED_TRACE(flag);
    const std::string archive = dir / "a";
    ASSERT_EQ(run(quill_create({flag}, archive), in_dir).status, 0);
    const std::string whole = read_file(archive);
    const bool zstd = std::string(flag) == "--zstd";
    // Six bytes reach past the 4-byte content checksum at the end: into the end mark for lz4, into
    // the last block for zstd.
    write_file(dir / "cut", whole.substr(0, whole.size() - 6));
    auto cut = run({quill_path(), "-t", "-f", dir / "cut"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find(zstd ? "Truncated zstd input" : "Truncated lz4 input"),
              std::string::npos) << cut.err;
    std::string bad = whole;
    bad[bad.size() - 1] ^= 0x10;  // inside the content checksum
    write_file(dir / "bad", bad);
    // -O sends the members to standard output, so this run, which has no working directory set,
    // extracts no files.
    auto damaged = run({quill_path(), "-x", "-O", "-f", dir / "bad"});
    EXPECT_EQ(damaged.status, 1);
    // The lz4 search text leaves out the first letter, so it matches with either capitalisation.
    EXPECT_NE(damaged.err.find(zstd ? "checksum" : "ontentChecksum"), std::string::npos)
        << damaged.err;
  }
}

// zstd's levels: 20 to 22 with a warning, others refused; --threads
// reaches libzstd's workers without changing a byte.
TEST(QuillCompress, ZstdLevelsAndThreads) {
  TempDir dir;
  make_tree(dir);
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  // Level 20 is accepted: the warning goes to standard error while the exit status stays 0 and the
  // peer still accepts the stream.
  auto high = run(quill_create({"--zstd", "--options", "zstd:compression-level=20"}, dir / "h"),
                  in_dir);
  EXPECT_EQ(high.status, 0) << high.err;
  EXPECT_NE(high.err.find("needs much memory"), std::string::npos) << high.err;
  EXPECT_EQ(sh("zstd -q -t " + shell_quote(dir / "h")).status, 0);
  // One value above the range, one below it and one that is no number; the message must repeat the
  // option as it was given, for example zstd:compression-level=23.
  for (const char* level : {"23", "0", "x"}) {
    auto refused = run(
        quill_create({"--zstd", "--options", std::string("zstd:compression-level=") + level},
                     dir / "r"),
        in_dir);
    EXPECT_EQ(refused.status, 1) << level;
    EXPECT_NE(refused.err.find(std::string("Invalid option value: zstd:compression-level=") + level),
              std::string::npos)
        << refused.err;
  }
  // Holds the archive made with --threads 1. It is empty only in the first pass, so the later
  // passes compare with it; the tree does not change in between, so the bytes must be equal.
  std::string first;
  for (const char* threads : {"1", "3", "0"}) {
    ASSERT_EQ(run(quill_create({"--zstd", "--threads", threads}, dir / "t"), in_dir).status, 0);
    if (first.empty())
      first = read_file(dir / "t");
    else
      EXPECT_EQ(read_file(dir / "t"), first) << threads;
  }
}

}  // namespace


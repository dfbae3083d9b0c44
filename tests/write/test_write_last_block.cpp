// Where the output ends: the uncompressed stream is always padded by the
// last-block rule, a compressed stream only on a character or block
// device.  On pipes, files, memory and callback sinks it ends with its
// last compressed byte, which Python's decompressors, tarfile and bzip2
// insist on.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "write/tote_write_private.h"
#include "write_test_util.h"

using tote_test::TempDir;
using tote_test::read_file;
using tote_test::sh;
using tote_test::shell_quote;
using tote_test::write_file;
using namespace write_test;

namespace {

TEST(LastBlockLength, Rule) {
  struct Case {
    size_t used, block;
    int bytes_in_last_block;
    bool pad;
    size_t expected;
  };
  const Case cases[] = {
      {0, 10240, 0, true, 10240},     // full block, even when nothing is held
      {1, 10240, -1, true, 10240},
      {700, 10240, 512, true, 1024},  // round up to the unit
      {1024, 10240, 512, true, 1024}, // already a multiple
      {10000, 10240, 512, true, 10240},  // never beyond the block
      {10000, 10240, 4096, true, 10240},
      {0, 10240, 512, true, 0},
      {5, 10240, 1, true, 5},
      {700, 10240, 0, false, 700},    // no padding asked for
      {20000, 10240, 0, false, 10240},  // held bytes beyond the block are cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + "/" + std::to_string(c.block) + " last " +
                 std::to_string(c.bytes_in_last_block) + (c.pad ? " pad" : ""));
    EXPECT_EQ(c.expected,
              __tote_write_last_block_length(c.used, c.block, c.bytes_in_last_block, c.pad));
  }
}

struct Sink {
  bool device = false;
  std::string bytes;
  std::vector<size_t> calls;
};

int sink_open(tote* a, void* data) {
  // What the descriptor and file sinks record for a tape or /dev/null.
  tote_write_cast(a)->sink_is_device = static_cast<Sink*>(data)->device;
  return TOTE_OK;
}

ssize_t sink_write(tote*, void* data, const void* buffer, size_t length) {
  auto* s = static_cast<Sink*>(data);
  s->bytes.append(static_cast<const char*>(buffer), length);
  s->calls.push_back(length);
  return static_cast<ssize_t>(length);
}

struct Stage {
  const char* name;
  int (*setter)(tote*);
  bool pads_on_device;  // lzma has no room for anything after its end
};
const Stage kStages[] = {
    {"gzip", tote_write_set_compression_gzip, true},
    {"bzip2", tote_write_set_compression_bzip2, true},
    {"xz", tote_write_set_compression_xz, true},
    {"lzma", tote_write_set_compression_lzma, false},
    {"compress", tote_write_set_compression_compress, true},
    {"none", tote_write_set_compression_none, true},
};

// One small ustar archive through the stage; the sink's calls.
Sink write_through(const Stage& s, bool device, int bytes_in_last_block) {
  Sink sink;
  sink.device = device;
  Handle a(tote_write_new());
  EXPECT_EQ(TOTE_OK, tote_write_set_format_ustar(a.get()));
  EXPECT_EQ(TOTE_OK, s.setter(a.get()));
  tote_write_set_bytes_per_block(a.get(), 4096);
  tote_write_set_bytes_in_last_block(a.get(), bytes_in_last_block);
  EXPECT_EQ(TOTE_OK, tote_write_open(a.get(), &sink, sink_open, sink_write, nullptr));
  Entry e = make_file("f", 3000);
  EXPECT_EQ(TOTE_OK, tote_write_header(a.get(), e.get()));
  std::string data(3000, 'q');
  EXPECT_EQ(3000, tote_write_data(a.get(), data.data(), data.size()));
  EXPECT_EQ(TOTE_OK, tote_write_close(a.get()));
  EXPECT_EQ(static_cast<int64_t>(sink.bytes.size()), tote_position_compressed(a.get()));
  return sink;
}

// The device flag decides for compressed streams; the uncompressed stream
// is padded on every sink.
TEST(LastBlock, CompressedStreamIsPaddedOnDevicesOnly) {
  for (const Stage& s : kStages) {
    for (int last : {0, 512}) {
      SCOPED_TRACE(std::string(s.name) + " last " + std::to_string(last));
      const bool plain = std::string(s.name) == "none";
      Sink device = write_through(s, true, last);
      Sink other = write_through(s, false, last);
      ASSERT_FALSE(device.calls.empty());
      ASSERT_FALSE(other.calls.empty());
      const size_t padded = last == 0 ? 4096 : 512;
      if (s.pads_on_device) {
        EXPECT_EQ(0u, device.calls.back() % padded) << device.calls.back();
      }
      if (plain) {
        EXPECT_EQ(device.bytes, other.bytes);
        EXPECT_EQ(0u, other.bytes.size() % padded);
      } else {
        // The same stream, without the zeros after it.
        ASSERT_LE(other.bytes.size(), device.bytes.size());
        EXPECT_EQ(0, device.bytes.compare(0, other.bytes.size(), other.bytes));
        EXPECT_EQ(std::string::npos, device.bytes.find_first_not_of('\0', other.bytes.size()));
        if (s.pads_on_device) {
          EXPECT_NE(0u, other.bytes.size() % 512) << "short stream ends on a unit by chance";
        }
      }
    }
  }
}

// The descriptor sink records the device flag from the descriptor's type.
TEST(LastBlock, DescriptorSinkRecordsDevices) {
  struct Case {
    const char* path;
    bool device;
  };
  TempDir dir;
  write_file(dir / "file", "");
  const std::string file = dir / "file";
  const Case cases[] = {{"/dev/null", true}, {file.c_str(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = open(c.path, O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (bool by_name : {false, true}) {
      Handle a(tote_write_new());
      tote_write_set_format_ustar(a.get());
      tote_write_set_compression_gzip(a.get());
      ASSERT_EQ(TOTE_OK, by_name ? tote_write_open_filename(a.get(), c.path)
                                 : tote_write_open_fd(a.get(), fd));
      EXPECT_EQ(c.device, tote_write_cast(a.get())->sink_is_device);
      ASSERT_EQ(TOTE_OK, tote_write_close(a.get()));
      // 10240: the whole last block on the device; else the bare stream.
      if (c.device) {
        EXPECT_EQ(10240, tote_position_compressed(a.get()));
      } else {
        EXPECT_LT(tote_position_compressed(a.get()), 200);
      }
    }
    close(fd);
  }
}

// Each decompressor must reach the end of its stream with nothing after it
// (concatenated streams are decoded one after the other); the decoded tar
// stream goes to standard output.
const char* kExactStream =
    "import sys, lzma, bz2, zlib\n"
    "kind = sys.argv[1]\n"
    "make = {'xz': lambda: lzma.LZMADecompressor(lzma.FORMAT_XZ),\n"
    "        'lzma': lambda: lzma.LZMADecompressor(lzma.FORMAT_ALONE),\n"
    "        'bz2': bz2.BZ2Decompressor,\n"
    "        'gz': lambda: zlib.decompressobj(31)}[kind]\n"
    "rest = sys.stdin.buffer.read()\n"
    "out = b''\n"
    "while True:\n"
    "    d = make()\n"
    "    out += d.decompress(rest)\n"
    "    if not d.eof: sys.exit('stream not ended')\n"
    "    rest = d.unused_data\n"
    "    if kind == 'lzma' and rest: sys.exit('%d bytes after the end' % len(rest))\n"
    "    if not rest: break\n"
    "sys.stdout.buffer.write(out)\n";

const char* kTarfileList =
    "import sys, tarfile\n"
    "with tarfile.open(fileobj=sys.stdin.buffer, mode='r|' + sys.argv[1]) as t:\n"
    "    for m in t: print(m.name)\n";

struct Compression {
  const char* quill_flag;
  const char* wren_flag;
  const char* python_kind;   // kExactStream's argument; null: no Python module
  const char* tarfile_mode;  // null: tarfile cannot read it
};
const Compression kCompressions[] = {
    {"-z", "-z", "gz", "gz"},
    {"-j", "-j", "bz2", "bz2"},
    {"-J", "-J", "xz", "xz"},
    {"--lzma", "--lzma", "lzma", nullptr},
    {"-Z", "-Z", nullptr, nullptr},
};

class CompressedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    TOTE_REQUIRE_PEER_OR_SKIP("python3");
    sh("mkdir -p " + shell_quote(dir_ / "tree/sub"));
    write_file(dir_ / "tree/a.txt", std::string(3000, 'a'));
    write_file(dir_ / "tree/sub/b.txt", "bee\n");
  }
  std::string in_dir(const std::string& command) {
    return "cd " + shell_quote(dir_.path()) + " && " + command;
  }
  TempDir dir_;
};

// quill -c...f - and wren -o to a pipe, and quill into a regular file:
// the peers decode the stream to its exact end and read the tar inside.
TEST_F(CompressedOutput, PeersReadItFromPipesAndFiles) {
  const std::string quill = shell_quote(tote_test::quill_path());
  const std::string wren = shell_quote(tote_test::wren_path());
  auto plain = sh(in_dir(quill + " -cf - tree"));
  ASSERT_EQ(0, plain.status) << plain.err;
  // wren's own uncompressed output: the stream inside must be padded to
  // its 512-byte blocks and no further, whatever size its writes have.
  auto plain_wren = sh(in_dir("find tree | " + wren + " -o -H ustar > plain.cpio && cat plain.cpio"));
  ASSERT_EQ(0, plain_wren.status) << plain_wren.err;
  for (const Compression& c : kCompressions) {
    SCOPED_TRACE(c.quill_flag);
    const std::string writers[] = {
        quill + " -c " + c.quill_flag + " -f - tree | cat",
        "find tree | " + wren + " -o -H ustar " + c.wren_flag + " | cat",
        quill + " -c " + c.quill_flag + " -f out.bin tree && cat out.bin",
        "find tree | " + wren + " -o -H ustar " + c.wren_flag + " > wren.bin && cat wren.bin",
    };
    for (const std::string& writer : writers) {
      SCOPED_TRACE(writer);
      auto compressed = sh(in_dir(writer));
      ASSERT_EQ(0, compressed.status) << compressed.err;
      write_file(dir_ / "stream", compressed.out);
      const std::string stream = shell_quote(dir_ / "stream");
      if (c.python_kind != nullptr) {
        auto exact = sh("python3 -c " + shell_quote(kExactStream) + " " + c.python_kind + " < " +
                        stream);
        EXPECT_EQ(0, exact.status) << exact.err;
        EXPECT_EQ(0u, exact.out.size() % 512);  // wren blocks by 512
        if (writer.rfind(quill, 0) == 0) {
          EXPECT_EQ(plain.out, exact.out);
        } else if (writer.find("wren.bin") != std::string::npos) {
          EXPECT_TRUE(plain_wren.out == exact.out) << exact.out.size();
        }
      } else {
        // compress: zeros after the stream would decode as NUL bytes.
        auto decoded = sh("gzip -dc < " + stream);
        EXPECT_EQ(0, decoded.status) << decoded.err;
        EXPECT_EQ(0u, decoded.out.size() % 512);
        if (writer.rfind(quill, 0) == 0) {
          EXPECT_EQ(plain.out, decoded.out);
        } else if (writer.find("wren.bin") != std::string::npos) {
          EXPECT_TRUE(plain_wren.out == decoded.out) << decoded.out.size();
        }
      }
      if (c.tarfile_mode != nullptr) {
        auto list = sh("python3 -c " + shell_quote(kTarfileList) + " " + c.tarfile_mode + " < " +
                       stream);
        EXPECT_EQ(0, list.status) << list.err;
        EXPECT_NE(std::string::npos, list.out.find("tree/sub/b.txt\n")) << list.out;
      }
      if (std::string(c.quill_flag) == "-j") {
        auto test = sh("bzip2 -t < " + stream);
        EXPECT_EQ(0, test.status);
        EXPECT_EQ("", test.err);  // no "trailing garbage" warning
      }
    }
  }
}

}  // namespace

// Helpers for the xar tests: a python3 generator of xar archives (no xar
// tool is at hand, so archives are assembled at test time from a hand-made
// TOC and a heap), and a reader that collects every entry of an archive
// held in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"
#include "tote.h"
#include "tote_entry.h"

namespace xar_test {

// The generator module.  A test script builds a Heap, adds items to it
// (each returns the XML of its <data> or <ea> element), writes a TOC
// around them and calls archive().
inline const char* kGenerator = R"PY(
import bz2, hashlib, lzma, struct, zlib

def encode(raw, enc):
    if enc == 'none': return raw
    if enc == 'gzip': return zlib.compress(raw)
    if enc == 'bzip2': return bz2.compress(raw)
    if enc == 'xz': return lzma.compress(raw, format=lzma.FORMAT_XZ)
    if enc == 'lzma': return lzma.compress(raw, format=lzma.FORMAT_ALONE)
    raise ValueError(enc)

STYLE = {'none': 'application/octet-stream', 'gzip': 'application/x-gzip',
         'bzip2': 'application/x-bzip2', 'xz': 'application/x-xz',
         'lzma': 'application/x-lzma'}

def digest(alg, data):
    return hashlib.new(alg, data).hexdigest()

class Heap:
    def __init__(self, toc_sum='sha1'):
        self.toc_sum = toc_sum
        self.slot = {'none': 0, 'sha1': 20, 'md5': 16}[toc_sum]
        self.data = bytearray(self.slot)

    def item(self, raw, enc='none', sums='sha1', length=None, size=None, offset=None,
             archived=None, extracted=None):
        stored = encode(raw, enc)
        off = len(self.data)
        self.data += stored
        fields = '<length>%d</length><offset>%d</offset><size>%d</size>' % (
            len(stored) if length is None else length, off if offset is None else offset,
            len(raw) if size is None else size)
        fields += '<encoding style="%s"/>' % STYLE[enc]
        if sums:
            a = digest(sums, stored) if archived is None else archived
            e = digest(sums, raw) if extracted is None else extracted
            fields += '<archived-checksum style="%s">%s</archived-checksum>' % (sums, a)
            fields += '<extracted-checksum style="%s">%s</extracted-checksum>' % (sums, e)
        return fields

    def data_xml(self, raw, **kw):
        return '<data>' + self.item(raw, **kw) + '</data>'

    def ea_xml(self, name, raw, ea_id=0, **kw):
        return '<ea id="%d"><name>%s</name>%s</ea>' % (ea_id, name, self.item(raw, **kw))

def archive(files_xml, heap, version=1, header_size=28, bad_toc_sum=False,
            declared=None, raw_toc=None, toc_algorithm=None):
    if raw_toc is None:
        checksum = ''
        if heap.toc_sum != 'none':
            checksum = '<checksum style="%s"><offset>0</offset><size>%d</size></checksum>' % (
                heap.toc_sum, heap.slot)
        toc = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar><toc>'
               '<creation-time>2020-01-01T00:00:00</creation-time>' + checksum + files_xml +
               '</toc></xar>').encode()
    else:
        toc = raw_toc
    compressed = zlib.compress(toc)
    body = bytearray(heap.data)
    if heap.slot:
        d = hashlib.new(heap.toc_sum, compressed).digest()
        if bad_toc_sum:
            d = bytes([d[0] ^ 1]) + d[1:]
        body[0:heap.slot] = d
    alg = {'none': 0, 'sha1': 1, 'md5': 2}[heap.toc_sum] if toc_algorithm is None else toc_algorithm
    header = b'xar!' + struct.pack('>HHQQI', header_size, version, len(compressed),
                                   len(toc) if declared is None else declared, alg)
    return header + compressed + bytes(body)
)PY";

// Runs `body` (python using the generator; it must assign the archive's
// bytes to `out`) and returns the archive.
inline std::string make_xar(const std::string& body) {
  // The directory holds the generator module, the test's script and the finished archive. The
  // archive is read back into a string before the function returns, so callers never depend on
  // these files.
  tote_test::TempDir dir;
  // The file name must stay in step with the import in the script below. Python searches the
  // directory of the running script first, so the module is found because it lies beside case.py.
  tote_test::write_file(dir / "xarmake.py", kGenerator);
  // The star import also brings in the modules the generator imports, so a body may call zlib or
  // struct directly. The body is pasted in at top level and therefore has to start without
  // indentation.
  tote_test::write_file(dir / "case.py",
                        "import sys\nfrom xarmake import *\n" + body +
                            "\nopen(sys.argv[1], 'wb').write(out)\n");
  tote_test::RunOptions options;
  options.cwd = dir.path();
  tote_test::RunResult r =
      tote_test::run({"/usr/bin/python3", dir / "case.py", dir / "out.xar"}, options);
  // A failing script is recorded together with Python's traceback, but the function still goes on
  // to read out.xar. A fatal ASSERT cannot be used here because it needs a function that returns
  // void.
  EXPECT_EQ(r.status, 0) << r.err;
  return tote_test::read_file(dir / "out.xar");
}

// Everything is copied out of the library's entry, so a test can look at it after the archive has
// been closed.
struct ReadEntry {
  int header_status = 0;
  std::string header_error;
  std::string name, symlink, hardlink, uname, gname, fflags;
  // These flags tell a link with an empty target from an entry that has no link at all; the
  // strings alone are empty in both cases.
  bool has_symlink = false, has_hardlink = false;
  unsigned mode = 0;
  unsigned nlink = 0;
  int64_t size = 0, uid = 0, gid = 0, mtime = 0, atime = 0, ctime = 0, ino = 0;
  int64_t devmajor = 0, devminor = 0;
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::string data;
  // The end of the data is stored as 0. The value is also 0 when no data was read, because
  // read_data was false or the header failed.
  int data_status = 0;  // last status of the data calls
  std::string data_error;
};

struct ReadResult {
  std::vector<ReadEntry> entries;
  // A failed open is stored here too, and so is TOTE_FATAL from a data call. TOTE_EOF means the
  // walk reached the regular end.
  int final_status = 0;  // status that ended the header loop
  std::string final_error;
  int format = 0;
  std::string format_name;
};

// Reads every entry, all its data, block by block, with the given read size.
inline ReadResult read_all(const std::string& archive, size_t read_size = 10240,
                           bool read_data = true) {
  ReadResult result;
  struct tote* a = tote_read_new();
  // Only the xar reader is registered, so no other format can claim a damaged archive.
  tote_read_support_format_xar(a);
  int r = tote_read_open_memory2(a, archive.data(), archive.size(), read_size);
  if (r != TOTE_OK) {
    result.final_status = r;
    // The message is copied before the handle is finished. On this path the entries stay empty and
    // the format fields keep their defaults.
    result.final_error = tote_error_string(a);
    tote_read_finish(a);
    return result;
  }
  // The bound stops a reader that never reports the end from hanging the test. At most 999 entries
  // can be followed by TOTE_EOF, since seeing the end takes a call of its own.
  for (int guard = 0; guard < 1000; ++guard) {
    struct tote_entry* e = nullptr;
    r = tote_read_next_header(a, &e);
    // A warning or a failed header concerns one entry, so it is recorded and the walk goes on. Any
    // other status, the regular end included, leaves the loop.
    if (r != TOTE_OK && r != TOTE_WARN && r != TOTE_FAILED) break;
    ReadEntry out;
    out.header_status = r;
    if (r != TOTE_OK) out.header_error = tote_error_string(a);
    // A missing name becomes an empty string, because a std::string must not be built from a null
    // pointer.
    out.name = tote_entry_pathname(e) ? tote_entry_pathname(e) : "";
    if (const char* s = tote_entry_symlink(e)) out.symlink = s, out.has_symlink = true;
    if (const char* s = tote_entry_hardlink(e)) out.hardlink = s, out.has_hardlink = true;
    if (const char* s = tote_entry_uname(e)) out.uname = s;
    if (const char* s = tote_entry_gname(e)) out.gname = s;
    if (const char* s = tote_entry_fflags_text(e)) out.fflags = s;
    out.mode = tote_entry_mode(e);
    out.nlink = tote_entry_nlink(e);
    out.size = tote_entry_size(e);
    out.uid = tote_entry_uid(e);
    out.gid = tote_entry_gid(e);
    out.mtime = tote_entry_mtime(e);
    out.atime = tote_entry_atime(e);
    out.ctime = tote_entry_ctime(e);
    out.ino = tote_entry_ino64(e);
    out.devmajor = static_cast<int64_t>(tote_entry_devmajor(e));
    out.devminor = static_cast<int64_t>(tote_entry_devminor(e));
    const char* xname;
    const void* xvalue;
    size_t xsize;
    // The walk over the attributes keeps its position in the entry, so it is set to the start
    // first. Values are copied by size, as they may contain zero bytes.
    tote_entry_xattr_reset(e);
    while (tote_entry_xattr_next(e, &xname, &xvalue, &xsize) == TOTE_OK)
      out.xattrs.emplace_back(xname, std::string(static_cast<const char*>(xvalue), xsize));
    if (read_data && (r == TOTE_OK || r == TOTE_WARN)) {
      const void* block;
      size_t size;
      int64_t offset;
      int d;
      while ((d = tote_read_data_block(a, &block, &size, &offset)) == TOTE_OK) {
        // Blocks must join without gap or overlap: after 4096 collected bytes the next offset has
        // to be 4096.
        EXPECT_EQ(offset, static_cast<int64_t>(out.data.size())) << out.name;
        out.data.append(static_cast<const char*>(block), size);
      }
      out.data_status = d == TOTE_EOF ? 0 : d;
      if (d != TOTE_EOF) out.data_error = tote_error_string(a);
    }
    result.entries.push_back(out);
    // The entry is stored before this check, so a test still sees what was read up to the fatal
    // error. Setting r makes final_status report that error instead of the earlier header status.
    if (out.data_status == TOTE_FATAL) {
      r = TOTE_FATAL;
      break;
    }
  }
  result.final_status = r;
  if (r != TOTE_EOF) result.final_error = tote_error_string(a) ? tote_error_string(a) : "";
  // The format is asked for after the walk but before the handle is finished, which ends its use.
  result.format = tote_format(a);
  result.format_name = tote_format_name(a) ? tote_format_name(a) : "";
  tote_read_finish(a);
  return result;
}

// Returns the first entry of that name, or null. The pointer leads into r, so the result must
// outlive it.
inline const ReadEntry* find(const ReadResult& r, const std::string& name) {
  for (const ReadEntry& e : r.entries)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace xar_test

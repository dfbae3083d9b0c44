"""Reproducible data sets for the quill/wren benchmarks.

Three trees are built under <root>/data, always outside the source tree:

  small     20,000 files of 200 B to 16 KiB (log-uniform sizes) spread over
            500 directories (20 top-level directories of 25 each), filled
            from a fixed-seed corpus that is three quarters word text and one
            quarter random bytes, so compressors see realistic input.
  small2k   the same on a tenth of the scale (2,000 files in 50
            directories); quick mode runs the compressed cases on it.
  large<N>  4 files of N MiB each (256 by default, 32 in quick mode).
  tree      a copy of a real source tree (default /usr/include).

Every file and directory of the generated sets gets the same fixed mtime, so
archives built from them are byte-for-byte repeatable. A stamp file per set
in <root>/stamps records the parameters; a set whose stamp matches is reused.
"""

import json
import math
import os
import random
import shutil
import subprocess

SEED = 20240601
FIXED_MTIME = 1704067200  # 2024-01-01 00:00:00 UTC
SMALL_FILES = 20000
SMALL_TOP_DIRS = 20
SMALL_SUB_DIRS = 25
SMALL_MIN_SIZE = 200
SMALL_MAX_SIZE = 16 * 1024
LARGE_FILES = 4
GENERATOR_VERSION = 1


def _stamp_path(root, name):
    return os.path.join(root, "stamps", name + ".json")


def _stamp_matches(root, name, params):
    try:
        with open(_stamp_path(root, name)) as f:
            return json.load(f) == params
    except (OSError, ValueError):
        return False


def _write_stamp(root, name, params):
    os.makedirs(os.path.join(root, "stamps"), exist_ok=True)
    with open(_stamp_path(root, name), "w") as f:
        json.dump(params, f)


def _corpus(rng, text_bytes, binary_bytes):
    """Word text followed by random bytes; files take slices of it."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    words = ["".join(rng.choice(letters) for _ in range(rng.randint(2, 10)))
             for _ in range(3000)]
    parts = []
    size = 0
    while size < text_bytes:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14)))
        line += "\n"
        parts.append(line)
        size += len(line)
    text = "".join(parts).encode("ascii")[:text_bytes]
    return text + rng.randbytes(binary_bytes)


def _fix_times(top):
    for dirpath, dirnames, filenames in os.walk(top, topdown=False):
        for name in filenames:
            os.utime(os.path.join(dirpath, name), (FIXED_MTIME, FIXED_MTIME))
        os.utime(dirpath, (FIXED_MTIME, FIXED_MTIME))


def make_small(root, log, name="small", files=SMALL_FILES, top_dirs=SMALL_TOP_DIRS):
    """files spread evenly over top_dirs * SMALL_SUB_DIRS directories."""
    params = {"v": GENERATOR_VERSION, "seed": SEED, "files": files,
              "dirs": top_dirs * SMALL_SUB_DIRS}
    top = os.path.join(root, "data", name)
    if os.path.isdir(top) and _stamp_matches(root, name, params):
        return top
    log("generating small-file set (%d files) in %s" % (files, top))
    shutil.rmtree(top, ignore_errors=True)
    rng = random.Random(SEED)
    corpus = _corpus(rng, 3 * 1024 * 1024, 1024 * 1024)
    text_end = 3 * 1024 * 1024
    dirs = []
    for t in range(top_dirs):
        for s in range(SMALL_SUB_DIRS):
            d = os.path.join(top, "dir%02d" % t, "sub%02d" % s)
            os.makedirs(d)
            dirs.append(d)
    per_dir = files // len(dirs)
    lo, hi = math.log(SMALL_MIN_SIZE), math.log(SMALL_MAX_SIZE)
    suffixes = [".c", ".h", ".txt", ".dat", ".json", ""]
    for d in dirs:
        for i in range(per_dir):
            size = int(math.exp(rng.uniform(lo, hi)))
            if rng.random() < 0.25:
                start = rng.randrange(text_end, len(corpus) - size)
            else:
                start = rng.randrange(0, text_end - size)
            fname = "file%03d%s" % (i, rng.choice(suffixes))
            with open(os.path.join(d, fname), "wb") as f:
                f.write(corpus[start:start + size])
    for dirpath, dirnames, filenames in os.walk(top):
        os.chmod(dirpath, 0o755)
        for fname in filenames:
            os.chmod(os.path.join(dirpath, fname), 0o644)
    _fix_times(top)
    _write_stamp(root, name, params)
    return top


def make_large(root, mib, log):
    name = "large%d" % mib
    params = {"v": GENERATOR_VERSION, "seed": SEED, "files": LARGE_FILES,
              "mib": mib}
    top = os.path.join(root, "data", name)
    if os.path.isdir(top) and _stamp_matches(root, name, params):
        return top
    log("generating large-file set (%d x %d MiB) in %s" % (LARGE_FILES, mib, top))
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(top)
    rng = random.Random(SEED + mib)
    block = _corpus(rng, 2 * 1024 * 1024, 2 * 1024 * 1024)
    chunk = 1024 * 1024
    for n in range(LARGE_FILES):
        with open(os.path.join(top, "big%d.bin" % n), "wb") as f:
            for i in range(mib):
                # Rotate through the block so no two MiB of a file are alike.
                off = (i * 7919 + n * 104729) % (len(block) - chunk)
                f.write(block[off:off + chunk])
    _fix_times(top)
    _write_stamp(root, name, params)
    return top


def make_tree(root, source, log):
    params = {"v": GENERATOR_VERSION, "source": os.path.realpath(source)}
    top = os.path.join(root, "data", "tree")
    if os.path.isdir(top) and _stamp_matches(root, "tree", params):
        return top
    log("copying %s to %s" % (source, top))
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(os.path.dirname(top), exist_ok=True)
    subprocess.run(["cp", "-a", "--", source, top], check=True)
    _write_stamp(root, "tree", params)
    return top

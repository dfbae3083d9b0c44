#!/usr/bin/env python3
"""Side-by-side benchmarks: quill against GNU tar, wren against GNU cpio.

Each case runs our command and the peer's command on the same input with the
same output location. Every command is first run once as a warm-up; that run
is also checked (exit status, and the output verified: created archives are
listed by GNU tar or GNU cpio, extracted trees are compared with the source,
listings are counted). A side that fails the check is shown as "n/a" with the
reason in a footnote, and the rest of the run goes on. Timed runs then
alternate between the two sides; the table shows medians of wall time, the
ratio ours/peer, and the peak resident set size reported by /usr/bin/time -v.

Usage: scripts/bench [--quick] [--runs N] [--only REGEX] [--output FILE] ...
"""

import argparse
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import datasets  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME = "/usr/bin/time"
ENV = dict(os.environ, LC_ALL="C", TZ="UTC")
ENV.pop("TAPE", None)

COMPRESSORS = [
    # name, tar flag, suffix, compressor command for building inputs
    ("gzip", "z", ".gz", ["gzip", "-c", "-n"]),
    ("bzip2", "j", ".bz2", ["bzip2", "-c"]),
    ("xz", "J", ".xz", ["xz", "-c"]),
]


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


class Cmd:
    """One program invocation: argv, working directory, stdin/stdout files."""

    def __init__(self, argv, cwd=None, stdin=None, stdout=None):
        self.argv = argv
        self.cwd = cwd
        self.stdin = stdin
        self.stdout = stdout


class Case:
    def __init__(self, op, dataset, ours, peer, peer_name, prepare=None,
                 verify=None, output=None, slow=False):
        self.slow = slow  # CPU-bound compression: fewer timed runs
        self.op = op
        self.dataset = dataset
        self.sides = {"ours": ours, "peer": peer}
        self.peer_name = peer_name
        self.prepare = prepare
        self.verify = verify
        self.output = output

    @property
    def title(self):
        return "%s [%s]" % (self.op, self.dataset)


class Runner:
    def __init__(self, work):
        self.work = work
        self.time_file = os.path.join(work, "time.out")
        self.stderr_file = os.path.join(work, "stderr.out")

    def run(self, cmd):
        """Runs cmd once; returns (status, seconds, peak RSS in KiB)."""
        argv = [TIME, "-v", "-o", self.time_file] + cmd.argv
        stdin = open(cmd.stdin, "rb") if cmd.stdin else subprocess.DEVNULL
        stdout = open(cmd.stdout, "wb") if cmd.stdout else subprocess.DEVNULL
        try:
            with open(self.stderr_file, "wb") as err:
                start = time.perf_counter()
                try:
                    proc = subprocess.run(argv, cwd=cmd.cwd, stdin=stdin,
                                          stdout=stdout, stderr=err, env=ENV)
                    status = proc.returncode
                except OSError as e:
                    status = 127
                    err.write(str(e).encode())
                elapsed = time.perf_counter() - start
        finally:
            for f in (stdin, stdout):
                if hasattr(f, "close"):
                    f.close()
        rss = None
        try:
            with open(self.time_file) as f:
                for line in f:
                    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", line)
                    if m:
                        rss = int(m.group(1))
                    m = re.match(r"\s*Command exited with non-zero status (\d+)", line)
                    if m:
                        status = int(m.group(1))
        except OSError:
            pass
        return status, elapsed, rss

    def stderr_text(self):
        try:
            with open(self.stderr_file, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def output_size(path):
    if not path or not os.path.exists(path):
        return None
    return os.path.getsize(path)


def human_size(n):
    if n is None:
        return "-"
    return "%.1f MiB" % (n / 1048576.0)


def fmt_seconds(s):
    if s is None:
        return "n/a"
    return "%.3f" % s if s < 10 else "%.2f" % s


def fmt_rss(kib):
    if kib is None:
        return "n/a"
    return "%.1f" % (kib / 1024.0)


def clean(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.unlink(path)


def sync():
    os.sync()


class Bench:
    def __init__(self, args):
        self.args = args
        self.root = args.root
        self.data = os.path.join(self.root, "data")
        self.inputs = os.path.join(self.root, "inputs")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.inputs, exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        self.runner = Runner(self.work)
        self.expected = {}   # set name -> entry count in a tar listing
        self.names = {}      # set name -> cpio name list file
        self.name_counts = {}
        self.footnotes = []
        self.results = []

    # ----- data sets and peer-built inputs -----

    def build_sets(self):
        a = self.args
        sets = {}
        sets["small"] = datasets.make_small(self.root, log)
        if a.quick:
            sets["small2k"] = datasets.make_small(self.root, log, "small2k", 2000, 2)
        large = "large%d" % a.large_mib
        sets[large] = datasets.make_large(self.root, a.large_mib, log)
        if a.tree_source:
            if os.path.isdir(a.tree_source):
                sets["tree"] = datasets.make_tree(self.root, a.tree_source, log)
            else:
                log("tree source %s missing; skipping the tree set" % a.tree_source)
        self.sets = sets
        self.large = large
        for name in sets:
            self.build_inputs(name)

    def build_inputs(self, name):
        """Archives the peers build once; both sides list and extract them."""
        stamp = os.path.getmtime(os.path.join(self.root, "stamps", name + ".json"))

        def stale(path):
            return not os.path.exists(path) or os.path.getmtime(path) < stamp

        def build(path, argv, stdin=None, cwd=None):
            if not stale(path):
                return
            log("building %s" % path)
            tmp = path + ".tmp"
            with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f, \
                    open(tmp, "wb") as out:
                subprocess.run(argv, cwd=cwd, stdin=f, stdout=out, check=True, env=ENV)
            os.replace(tmp, path)

        tar_path = os.path.join(self.inputs, name + ".tar")
        names = os.path.join(self.inputs, name + ".names")
        build(tar_path, ["tar", "-cf", "-", "-C", self.data, name])
        build(names, ["find", name], cwd=self.data)
        if not name.startswith("large"):
            build(os.path.join(self.inputs, name + ".cpio"),
                  ["cpio", "--quiet", "-o", "-H", "newc"], stdin=names, cwd=self.data)
            for _, _, suffix, prog in COMPRESSORS:
                build(tar_path + suffix, prog, stdin=tar_path)
        if self.compressed_set(name) and not name.startswith("large"):
            # Multi-core cases: our own threaded output (many xz blocks,
            # many bzip2 streams), a single-block xz file, and a gzipped
            # cpio archive for wren -i.
            q = self.args.quill
            build(tar_path + ".ours.xz", [q, "-cJf", "-", "-C", self.data, name])
            build(tar_path + ".ours.bz2", [q, "-cjf", "-", "-C", self.data, name])
            build(tar_path + ".t1.xz", ["xz", "-T1", "-c"], stdin=tar_path)
            build(os.path.join(self.inputs, name + ".cpio.gz"), ["gzip", "-c", "-n"],
                  stdin=os.path.join(self.inputs, name + ".cpio"))
        listing = subprocess.run(["tar", "-tf", tar_path], stdout=subprocess.PIPE,
                                 check=True, env=ENV).stdout
        self.expected[name] = listing.count(b"\n")
        self.names[name] = names
        self.name_counts[name] = count_lines(names)

    def compressed_set(self, name):
        """Compression is CPU-bound and slow (xz); quick mode uses small2k only."""
        if self.args.quick:
            return name == "small2k"
        return name in ("small", "tree")

    def plain_set(self, name):
        return name != "small2k"

    # ----- verification helpers -----

    def verify_tar_archive(self, path, name):
        def check(side):
            r = subprocess.run(["tar", "-tf", path], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=ENV)
            if r.returncode != 0:
                text = r.stderr.decode(errors="replace").strip().splitlines()
                return "GNU tar cannot list the archive" + (": " + text[0] if text else "")
            got = r.stdout.count(b"\n")
            if got != self.expected[name]:
                return "archive has %d entries, expected %d" % (got, self.expected[name])
            return None
        return check

    def verify_cpio_archive(self, path, name):
        def check(side):
            with open(path, "rb") as f:
                r = subprocess.run(["cpio", "--quiet", "-it"], stdin=f,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=ENV)
            if r.returncode != 0:
                return "GNU cpio cannot list the archive"
            got = r.stdout.count(b"\n")
            if got != self.name_counts[name]:
                return "archive has %d entries, expected %d" % (got, self.name_counts[name])
            return None
        return check

    def verify_tree(self, out_dir, name):
        def check(side):
            r = subprocess.run(["diff", "-r", "-q", "--no-dereference",
                                os.path.join(self.data, name),
                                os.path.join(out_dir, name)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               env=ENV)
            if r.returncode != 0:
                lines = r.stdout.decode(errors="replace").splitlines()
                return "extracted tree differs from the source (%d differences; first: %s)" % (
                    len(lines), lines[0] if lines else "?")
            return None
        return check

    def verify_count(self, path, expected):
        def check(side):
            got = count_lines(path)
            if got != expected:
                return "listing has %d lines, expected %d" % (got, expected)
            return None
        return check

    # ----- the cases -----

    def cases(self):
        q, w = self.args.quill, self.args.wren
        work = self.work
        archive = os.path.join(work, "archive")
        out = os.path.join(work, "out")
        listing = os.path.join(work, "listing.txt")

        def prep_file(path):
            return lambda: (clean(path), sync())

        def prep_dir(path):
            def f():
                clean(path)
                os.makedirs(path)
                sync()
            return f

        cases = []
        for name in filter(self.plain_set, self.sets):
            tar_in = os.path.join(self.inputs, name + ".tar")
            a = archive + ".tar"
            cases.append(Case(
                "tar create", name,
                Cmd([q, "-cf", a, "-C", self.data, name]),
                Cmd(["tar", "-cf", a, "-C", self.data, name]), "GNU tar",
                prep_file(a), self.verify_tar_archive(a, name), a))
            if name == self.large:
                cases.append(Case(
                    "create vs cat", name,
                    Cmd([q, "-cf", a, "-C", self.data, name]),
                    Cmd(["sh", "-c", 'cat "$0"/* > "$1"',
                         os.path.join(self.data, name), a]), "cat",
                    prep_file(a), None, a))
            cases.append(Case(
                "tar extract", name,
                Cmd([q, "-xf", tar_in, "-C", out]),
                Cmd(["tar", "-xf", tar_in, "-C", out]), "GNU tar",
                prep_dir(out), self.verify_tree(out, name)))
            if name == self.large:
                cases.append(Case(
                    "extract vs cat", name,
                    Cmd([q, "-xf", tar_in, "-C", out]),
                    Cmd(["sh", "-c", 'cat "$0" > "$1"/copy', tar_in, out]), "cat",
                    prep_dir(out), None))
            cases.append(Case(
                "tar list", name,
                Cmd([q, "-tf", tar_in], stdout=listing),
                Cmd(["tar", "-tf", tar_in], stdout=listing), "GNU tar",
                prep_file(listing), self.verify_count(listing, self.expected[name])))
        for name in self.sets:
            if not self.compressed_set(name):
                continue
            tar_in = os.path.join(self.inputs, name + ".tar")
            for cname, flag, suffix, _ in COMPRESSORS:
                a = archive + ".tar" + suffix
                cases.append(Case(
                    "tar create " + cname, name,
                    Cmd([q, "-c" + flag + "f", a, "-C", self.data, name]),
                    Cmd(["tar", "-c" + flag + "f", a, "-C", self.data, name]),
                    "GNU tar", prep_file(a), self.verify_tar_archive(a, name), a,
                    slow=True))
                cases.append(Case(
                    "tar extract " + cname, name,
                    Cmd([q, "-x" + flag + "f", tar_in + suffix, "-C", out]),
                    Cmd(["tar", "-x" + flag + "f", tar_in + suffix, "-C", out]),
                    "GNU tar", prep_dir(out), self.verify_tree(out, name), slow=True))
        for name in self.sets:
            if not self.compressed_set(name) or name.startswith("large"):
                continue
            cases.extend(self.parallel_cases(name, archive, out))
        for name in self.sets:
            if not self.compressed_set(name) or name.startswith("large"):
                continue
            cases.extend(self.zstd_lz4_cases(name, archive, out))
        for name in filter(self.plain_set, self.sets):
            if name.startswith("large"):
                continue
            names = self.names[name]
            cpio_in = os.path.join(self.inputs, name + ".cpio")
            a = archive + ".cpio"
            cases.append(Case(
                "cpio -o newc", name,
                Cmd([w, "-o", "-H", "newc"], cwd=self.data, stdin=names, stdout=a),
                Cmd(["cpio", "-o", "-H", "newc"], cwd=self.data, stdin=names, stdout=a),
                "GNU cpio", prep_file(a), self.verify_cpio_archive(a, name), a))
            cases.append(Case(
                "cpio -i", name,
                Cmd([w, "-i", "-d"], cwd=out, stdin=cpio_in),
                Cmd(["cpio", "-i", "-d"], cwd=out, stdin=cpio_in), "GNU cpio",
                prep_dir(out), self.verify_tree(out, name)))
            cases.append(Case(
                "cpio -it", name,
                Cmd([w, "-it"], stdin=cpio_in, stdout=listing),
                Cmd(["cpio", "-it"], stdin=cpio_in, stdout=listing), "GNU cpio",
                prep_file(listing), self.verify_count(listing, self.name_counts[name])))
        cases.extend(self.zip_cases(archive, out, listing))
        if self.args.only:
            rx = re.compile(self.args.only)
            cases = [c for c in cases if rx.search(c.title)]
        return cases

    def parallel_cases(self, name, archive, out):
        """The multi-core targets: threaded peers, our own threaded output
        read back, single-block xz, gzipped cpio, and --threads 1."""
        q, w = self.args.quill, self.args.wren
        tar_in = os.path.join(self.inputs, name + ".tar")
        cpio_gz = os.path.join(self.inputs, name + ".cpio.gz")
        names = self.names[name]

        def prep_file(path):
            return lambda: (clean(path), sync())

        def prep_dir(path):
            def f():
                clean(path)
                os.makedirs(path)
                sync()
            return f

        def create(op, flag, suffix, peer_argv, peer_name, threads=()):
            a = archive + ".tar" + suffix
            return Case(op, name,
                        Cmd([q] + list(threads) + ["-c" + flag + "f", a, "-C", self.data, name]),
                        Cmd(peer_argv + [a, "-C", self.data, name]), peer_name,
                        prep_file(a), self.verify_tar_archive(a, name), a, slow=True)

        def extract(op, flag, path, peer_argv, peer_name, threads=()):
            return Case(op, name,
                        Cmd([q] + list(threads) + ["-x" + flag + "f", path, "-C", out]),
                        Cmd(peer_argv + [path, "-C", out]), peer_name,
                        prep_dir(out), self.verify_tree(out, name), slow=True)

        a_gz = archive + ".cpio.gz"

        def verify_cpio_gz(side):
            r = subprocess.run(["sh", "-c", 'gzip -dc "$0" | cpio --quiet -it', a_gz],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
            if r.returncode != 0:
                return "gzip and GNU cpio cannot list the archive"
            got = r.stdout.count(b"\n")
            if got != self.name_counts[name]:
                return "archive has %d entries, expected %d" % (got, self.name_counts[name])
            return None

        version_loop = 'i=0; while [ $i -lt 1000 ]; do "$0" --version >/dev/null; i=$((i+1)); done'
        cases = [
            create("tar create gzip (threads)", "z", ".gz", ["tar", "-I", "pigz", "-cf"],
                   "tar -I pigz"),
            create("tar create xz (threads)", "J", ".xz", ["tar", "-I", "xz -T0", "-cf"],
                   "tar -I 'xz -T0'"),
            create("tar create bzip2 (threads)", "j", ".bz2", ["tar", "-I", "pbzip2", "-cf"],
                   "tar -I pbzip2"),
            extract("tar extract gzip (threads)", "z", tar_in + ".gz",
                    ["tar", "-I", "pigz", "-xf"], "tar -I pigz"),
            extract("tar extract xz, own output", "J", tar_in + ".ours.xz", ["tar", "-xJf"],
                    "GNU tar"),
            extract("tar extract xz, single block", "J", tar_in + ".t1.xz", ["tar", "-xJf"],
                    "GNU tar"),
            extract("tar extract bzip2, own output", "j", tar_in + ".ours.bz2", ["tar", "-xjf"],
                    "GNU tar"),
            Case("cpio -o -z (threads)", name,
                 Cmd([w, "-o", "-H", "newc", "-z"], cwd=self.data, stdin=names, stdout=a_gz),
                 Cmd(["sh", "-c", "cpio --quiet -o -H newc | pigz"], cwd=self.data,
                     stdin=names, stdout=a_gz), "GNU cpio, pigz",
                 prep_file(a_gz), verify_cpio_gz, a_gz, slow=True),
            Case("cpio -i of gzip (threads)", name,
                 Cmd([w, "-i", "-d"], cwd=out, stdin=cpio_gz),
                 Cmd(["sh", "-c", "pigz -dc | cpio --quiet -i -d"], cwd=out, stdin=cpio_gz),
                 "pigz -dc, GNU cpio", prep_dir(out), self.verify_tree(out, name), slow=True),
            create("tar create gzip --threads 1", "z", ".gz", ["tar", "-czf"], "GNU tar",
                   threads=("--threads", "1")),
            extract("tar extract gzip --threads 1", "z", tar_in + ".gz", ["tar", "-xzf"],
                    "GNU tar", threads=("--threads", "1")),
            create("tar create xz --threads 1", "J", ".xz", ["tar", "-cJf"], "GNU tar",
                   threads=("--threads", "1")),
        ]
        if name in ("small", "small2k"):
            cases.append(Case("--version x1000", name,
                              Cmd(["sh", "-c", version_loop, q]),
                              Cmd(["sh", "-c", version_loop, "tar"]), "GNU tar"))
        return cases

    def zstd_lz4_cases(self, name, archive, out):
        """zstd and lz4 against GNU tar driving the zstd and lz4 tools: the
        same level (zstd 3 on every core, lz4 1), inputs built by the tools."""
        q = self.args.quill
        tar_in = os.path.join(self.inputs, name + ".tar")
        stamp = os.path.getmtime(os.path.join(self.root, "stamps", name + ".json"))
        for suffix, argv in ((".zst", ["zstd", "-q", "-T0", "-c"]), (".lz4", ["lz4", "-q", "-c"])):
            path = tar_in + suffix
            if not os.path.exists(path) or os.path.getmtime(path) < stamp:
                log("building %s" % path)
                with open(tar_in, "rb") as f, open(path + ".tmp", "wb") as o:
                    subprocess.run(argv, stdin=f, stdout=o, check=True, env=ENV)
                os.replace(path + ".tmp", path)

        def prep_file(path):
            return lambda: (clean(path), sync())

        def prep_dir(path):
            def f():
                clean(path)
                os.makedirs(path)
                sync()
            return f

        def verify(path, program):
            def check(side):
                r = subprocess.run(["tar", "-I", program, "-tf", path], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=ENV)
                if r.returncode != 0:
                    return "GNU tar -I %s cannot list the archive" % program
                got = r.stdout.count(b"\n")
                if got != self.expected[name]:
                    return "archive has %d entries, expected %d" % (got, self.expected[name])
                return None
            return check

        cases = []
        for cname, option, peer_program, peer_name in (
                ("zstd", "--zstd", "zstd -T0", "tar -I 'zstd -T0'"),
                ("lz4", "--lz4", "lz4", "tar -I lz4")):
            a = archive + ".tar" + (".zst" if cname == "zstd" else ".lz4")
            path = tar_in + (".zst" if cname == "zstd" else ".lz4")
            cases.append(Case(
                "tar create " + cname, name,
                Cmd([q, option, "-cf", a, "-C", self.data, name]),
                Cmd(["tar", "-I", peer_program, "-cf", a, "-C", self.data, name]), peer_name,
                prep_file(a), verify(a, cname), a, slow=True))
            cases.append(Case(
                "tar extract " + cname, name,
                Cmd([q, "-xf", path, "-C", out]),
                Cmd(["tar", "-I", cname, "-xf", path, "-C", out]),
                "tar --zstd" if cname == "zstd" else peer_name,
                prep_dir(out), self.verify_tree(out, name), slow=True))
        return cases

    # ----- running -----


    def zip_cases(self, archive, out, listing):
        """Zip against Info-ZIP on the 20,000-file set: listing (the central
        directory only), extraction and creation."""
        name = "small"
        if name not in self.sets or not (shutil.which("zip") and shutil.which("unzip")):
            if name in self.sets:
                self.footnote("zip cases: Info-ZIP zip and unzip are not installed")
            return []
        q = self.args.quill
        zip_in = os.path.join(self.inputs, name + ".zip")
        stamp = os.path.getmtime(os.path.join(self.root, "stamps", name + ".json"))
        if not os.path.exists(zip_in) or os.path.getmtime(zip_in) < stamp:
            log("building %s" % zip_in)
            clean(zip_in)
            subprocess.run(["zip", "-q", "-r", zip_in, name], cwd=self.data, check=True,
                           env=ENV)
        entries = subprocess.run(["zipinfo", "-1", zip_in], stdout=subprocess.PIPE,
                                 check=True, env=ENV).stdout.count(b"\n")
        a = archive + ".zip"

        def prep_file(path):
            return lambda: (clean(path), sync())

        def prep_dir(path):
            def f():
                clean(path)
                os.makedirs(path)
                sync()
            return f

        def verify_listing(side):
            # unzip -l adds a heading and a total; ours lists one line per entry.
            if side == "ours":
                return self.verify_count(listing, entries)(side)
            return None

        def verify_zip(side):
            r = subprocess.run(["unzip", "-tq", a], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=ENV)
            if r.returncode != 0:
                return "unzip -t rejects the archive"
            got = subprocess.run(["zipinfo", "-1", a], stdout=subprocess.PIPE,
                                 env=ENV).stdout.count(b"\n")
            if got != entries:
                return "archive has %d entries, expected %d" % (got, entries)
            return None

        return [
            Case("zip list -tv", name, Cmd([q, "-tvf", zip_in], stdout=listing),
                 Cmd(["unzip", "-l", zip_in], stdout=listing), "unzip -l",
                 prep_file(listing), verify_listing),
            Case("zip extract", name, Cmd([q, "-xf", zip_in, "-C", out]),
                 Cmd(["unzip", "-q", zip_in, "-d", out]), "unzip -q",
                 prep_dir(out), self.verify_tree(out, name)),
            Case("zip create", name,
                 Cmd([q, "-cf", a, "--format=zip", "-C", self.data, name]),
                 Cmd(["zip", "-q", "-r", a, name], cwd=self.data), "zip -qr",
                 prep_file(a), verify_zip, a),
        ]

    # ----- running -----

    def footnote(self, text):
        self.footnotes.append(text)
        return len(self.footnotes)

    def run_case(self, case):
        log("%s: warm-up" % case.title)
        available = {}
        notes = {}
        sizes = {}
        for side, cmd in case.sides.items():
            if case.prepare:
                case.prepare()
            status, _, _ = self.runner.run(cmd)
            problem = None
            if status != 0:
                text = self.runner.stderr_text().splitlines()
                problem = "exit status %d%s" % (
                    status, (": " + text[0][:160]) if text else "")
            elif case.verify:
                problem = case.verify(side)
            if problem:
                who = os.path.basename(cmd.argv[0]) if side == "ours" else case.peer_name
                notes[side] = self.footnote("%s, %s: %s" % (case.title, who, problem))
                log("%s: %s n/a (%s)" % (case.title, side, problem))
            else:
                available[side] = cmd
                sizes[side] = output_size(case.output)
        times = {s: [] for s in available}
        rss = {s: [] for s in available}
        runs = self.args.compressed_runs if case.slow else self.args.runs
        for _ in range(runs):
            for side, cmd in available.items():
                if case.prepare:
                    case.prepare()
                status, elapsed, peak = self.runner.run(cmd)
                if status != 0:
                    log("%s: %s failed in a timed run (status %d)" % (case.title, side, status))
                    continue
                times[side].append(elapsed)
                if peak is not None:
                    rss[side].append(peak)
        row = {"case": case, "notes": notes, "sizes": sizes}
        for side in ("ours", "peer"):
            row[side + "_time"] = statistics.median(times[side]) if times.get(side) else None
            row[side + "_rss"] = max(rss[side]) if rss.get(side) else None
        if case.prepare:
            case.prepare()
        log("%s: ours %s s, %s %s s" % (case.title, fmt_seconds(row["ours_time"]),
                                        case.peer_name, fmt_seconds(row["peer_time"])))
        self.results.append(row)

    # ----- report -----

    def machine(self):
        def sh(cmd):
            try:
                r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True, env=ENV)
                return (r.stdout.strip() or r.stderr.strip())
            except OSError:
                return ""
        cpu = ""
        try:
            with open("/proc/cpuinfo") as f:
                for line in f:
                    if line.startswith("model name"):
                        cpu = line.split(":", 1)[1].strip()
                        break
        except OSError:
            pass
        mem = ""
        try:
            with open("/proc/meminfo") as f:
                kib = int(f.readline().split()[1])
                mem = "%.1f GiB" % (kib / 1048576.0)
        except (OSError, ValueError, IndexError):
            pass
        source = sh(["df", "--output=source,fstype", self.root]).splitlines()[-1:]
        disk = " ".join(source[0].split()) if source else "?"
        dev = source[0].split()[0] if source else ""
        if dev.startswith("/dev/"):
            base = os.path.basename(dev)
            parent = sh(["lsblk", "-no", "PKNAME", dev]) or base
            info = sh(["lsblk", "-dno", "MODEL,ROTA,SIZE", "/dev/" + parent])
            if info:
                fields = info.split()
                model = " ".join(fields[:-2]) or "no model string"
                disk += " on %s, %s, %s" % (
                    parent, model, "rotational" if fields[-2:-1] == ["1"] else "non-rotational")
                disk += ", " + fields[-1] if fields else ""
        first = lambda text: text.splitlines()[0] if text else "?"
        rev = sh(["git", "-C", REPO, "rev-parse", "--short", "HEAD"]) or "?"
        if sh(["git", "-C", REPO, "status", "--porcelain", "--untracked-files=no"]):
            rev += " (with uncommitted changes)"
        return [
            ("Date", time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())),
            ("CPU", "%s, nproc %s" % (cpu or platform.processor() or "?", os.cpu_count())),
            ("Memory", mem or "?"),
            ("Disk", disk),
            ("Kernel", platform.release()),
            ("Source", rev),
            ("quill", first(sh([self.args.quill, "--version"]))),
            ("Peers", "; ".join(first(sh([p, "--version"])) for p in
                                ("tar", "cpio", "gzip", "bzip2", "xz"))),
            ("Runs", "%d timed runs per side (%d for compressed cases) after one "
                     "verified warm-up run%s" % (
                         self.args.runs, self.args.compressed_runs,
                         " (quick mode)" if self.args.quick else "")),
        ]

    def report(self):
        lines = ["# Benchmark results", ""]
        for key, value in self.machine():
            lines.append("- %s: %s" % (key, value))
        lines.append("- Data sets: small = %d files (200 B-16 KiB) in %d directories, "
                     "%s = %d files of %d MiB, tree = copy of %s%s; warm page cache" % (
                         datasets.SMALL_FILES,
                         datasets.SMALL_TOP_DIRS * datasets.SMALL_SUB_DIRS,
                         self.large, datasets.LARGE_FILES, self.args.large_mib,
                         self.args.tree_source,
                         ", small2k = 2000 files in 50 directories" if self.args.quick else ""))
        lines += ["",
                  "Times are medians of wall-clock seconds; ratio = ours / peer "
                  "(below 1 is faster). RSS is the peak resident set size in MiB "
                  "(largest process of the command, from /usr/bin/time -v). "
                  "Extraction and list inputs are built by GNU tar / GNU cpio.", "",
                  "| Operation | Set | ours (s) | peer | peer (s) | ratio | ours RSS | peer RSS | output ours / peer |",
                  "|---|---|---:|---|---:|---:|---:|---:|---|"]
        for row in self.results:
            c = row["case"]
            ours = fmt_seconds(row["ours_time"])
            peer = fmt_seconds(row["peer_time"])
            if "ours" in row["notes"]:
                ours += " [%d]" % row["notes"]["ours"]
            if "peer" in row["notes"]:
                peer += " [%d]" % row["notes"]["peer"]
            if row["ours_time"] and row["peer_time"]:
                ratio = "%.2f" % (row["ours_time"] / row["peer_time"])
            else:
                ratio = "n/a"
            size = "-"
            if c.output:
                size = "%s / %s" % (human_size(row["sizes"].get("ours")),
                                    human_size(row["sizes"].get("peer")))
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
                c.op, c.dataset, ours, c.peer_name, peer, ratio,
                fmt_rss(row["ours_rss"]), fmt_rss(row["peer_rss"]), size))
        if self.footnotes:
            lines += ["", "Not measured:", ""]
            for i, text in enumerate(self.footnotes, 1):
                lines.append("%d. %s" % (i, text))
        return "\n".join(lines) + "\n"


def parse_args(argv):
    p = argparse.ArgumentParser(prog="scripts/bench",
                                description="quill vs GNU tar, wren vs GNU cpio")
    p.add_argument("--quick", action="store_true",
                   help="3 runs, 32 MiB large files, compressed cases on the 2,000-file small2k set")
    p.add_argument("--runs", type=int, help="timed runs per side (default 5, quick 3)")
    p.add_argument("--root", default=os.environ.get("TOTE_BENCH_DIR", "/tmp/tote-bench"),
                   help="data and scratch directory (default $TOTE_BENCH_DIR or /tmp/tote-bench)")
    p.add_argument("--build-dir", default=os.environ.get("TOTE_BUILD_DIR",
                                                         os.path.join(REPO, "build")),
                   help="build directory holding quill and wren (default build/)")
    p.add_argument("--quill", help="quill binary (default <build-dir>/quill)")
    p.add_argument("--wren", help="wren binary (default <build-dir>/wren)")
    p.add_argument("--compressed-runs", type=int,
                   help="timed runs per side for compressed cases (default 3, quick 2)")
    p.add_argument("--large-mib", type=int, help="size of each large file (default 256, quick 32)")
    p.add_argument("--tree-source", default="/usr/include",
                   help="real tree to copy as the third set (default /usr/include)")
    p.add_argument("--only", help="run only cases whose 'operation [set]' title matches this regex")
    p.add_argument("--output", help="also write the markdown report to this file")
    a = p.parse_args(argv)
    a.runs = a.runs or (3 if a.quick else 5)
    a.compressed_runs = min(a.runs, a.compressed_runs or (2 if a.quick else 3))
    a.large_mib = a.large_mib or (32 if a.quick else 256)
    a.quill = os.path.abspath(a.quill or os.path.join(a.build_dir, "quill"))
    a.wren = os.path.abspath(a.wren or os.path.join(a.build_dir, "wren"))
    a.root = os.path.abspath(a.root)
    return a


def main(argv):
    a = parse_args(argv)
    real_root = os.path.realpath(a.root)
    if real_root == REPO or real_root.startswith(REPO + os.sep):
        sys.exit("bench: the data directory must be outside the source tree: " + a.root)
    for tool in (TIME, "tar", "cpio", "gzip", "bzip2", "xz", "diff", "find"):
        if not shutil.which(tool):
            sys.exit("bench: %s is required (scripts/setup installs it)" % tool)
    for b in (a.quill, a.wren):
        if not os.access(b, os.X_OK):
            log("%s not found; its cases will show n/a (build with scripts/setup "
                "or pass --build-dir)" % b)
    os.makedirs(a.root, exist_ok=True)
    bench = Bench(a)
    bench.build_sets()
    for case in bench.cases():
        bench.run_case(case)
    text = bench.report()
    sys.stdout.write(text)
    report_path = a.output or os.path.join(
        a.root, "results-%s.md" % time.strftime("%Y%m%d-%H%M%S"))
    with open(report_path, "w") as f:
        f.write(text)
    log("report written to " + report_path)


if __name__ == "__main__":
    main(sys.argv[1:])

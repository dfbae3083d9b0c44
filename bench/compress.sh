#!/bin/sh
# Compression throughput: quill -czf and -cJf against GNU tar with the same
# compression, on one generated tree.  Prints wall time and archive size
# for each run; nothing is asserted.
#
#   bench/compress.sh [path/to/quill] [megabytes]
#
# quill defaults to the first build found under the source tree; the tree
# holds about `megabytes` of data (default 64), half text and half noise.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
quill=${1:-}
if [ -z "$quill" ]; then
  for candidate in "$here"/build-release/quill "$here"/build/quill "$here"/build-*/quill; do
    if [ -x "$candidate" ]; then quill=$candidate; break; fi
  done
fi
[ -x "${quill:-}" ] || { echo "compress.sh: quill not found; pass its path" >&2; exit 1; }
megabytes=${2:-64}

work=$(mktemp -d "${TMPDIR:-/tmp}/tote-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

# The tree: 1 MiB files, alternately text (compressible) and noise.
mkdir -p "$work/tree"
i=0
while [ "$i" -lt "$megabytes" ]; do
  dir="$work/tree/d$((i / 16))"
  mkdir -p "$dir"
  if [ $((i % 2)) -eq 0 ]; then
    seq -f "line %g of generated benchmark text, repeated with small changes" 1 16000 |
      head -c 1048576 > "$dir/text$i"
  else
    head -c 1048576 /dev/urandom > "$dir/noise$i"
  fi
  i=$((i + 1))
done

now() { date +%s.%N; }

measure() {
  label=$1; out=$2; shift 2
  start=$(now)
  (cd "$work" && "$@") >/dev/null
  end=$(now)
  size=$(wc -c < "$out")
  awk -v l="$label" -v s="$start" -v e="$end" -v n="$size" \
    'BEGIN { printf "%-16s %8.2f s %12d bytes\n", l, e - s, n }'
}

echo "tree: $megabytes MiB in $work/tree; quill: $quill"
measure "quill -czf"    "$work/q.tgz"  "$quill" -czf "$work/q.tgz" tree
measure "GNU tar -czf"  "$work/g.tgz"  tar -czf "$work/g.tgz" tree
measure "quill -cJf"    "$work/q.txz"  "$quill" -cJf "$work/q.txz" tree
measure "GNU tar -cJf"  "$work/g.txz"  tar -cJf "$work/g.txz" tree

# Each pair must hold the same names (GNU tar reads both).
for pair in tgz txz; do
  tar -tf "$work/q.$pair" | sort > "$work/q.list"
  tar -tf "$work/g.$pair" | sort > "$work/g.list"
  cmp -s "$work/q.list" "$work/g.list" || echo "compress.sh: $pair archives differ in their names" >&2
done

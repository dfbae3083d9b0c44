#!/bin/sh
# Round trip through the three examples: create, list, extract, compare.
set -eu
create=$1 list=$2 extract=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir src out
printf 'first\n' > src/one.txt
head -c 200000 /dev/urandom > src/two.bin
ln -s one.txt src/link
(cd src && "$create" ../sample.tar.gz one.txt two.bin link)
(cd src && "$list" ../sample.tar.gz) > listing
printf 'one.txt\ntwo.bin\nlink\n' > expected
cmp listing expected
(cd out && "$extract" ../sample.tar.gz)
cmp src/one.txt out/one.txt
cmp src/two.bin out/two.bin
test "$(readlink out/link)" = one.txt
# Existing files are never replaced: a warning names the file.
printf 'changed\n' > out/one.txt
(cd out && "$extract" ../sample.tar.gz) 2> warnings || true
grep -q 'one.txt: Already exists' warnings
test "$(cat out/one.txt)" = changed
# An entry climbing out with ".." is refused and nothing lands outside.
python3 - <<'PY'
import io, tarfile
with tarfile.open("escape.tar", "w") as t:
    info = tarfile.TarInfo("../escaped")
    info.size = 2
    t.addfile(info, io.BytesIO(b"x\n"))
PY
mkdir jail
if (cd jail && "$extract" ../escape.tar) 2>/dev/null; then
  echo "an entry named ../escaped was extracted" >&2
  exit 1
fi
test ! -e escaped
echo "examples: round trip OK"

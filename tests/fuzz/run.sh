#!/bin/sh
# Builds the workbook reader's libFuzzer target with clang and runs it.
#   tests/fuzz/run.sh [seconds]      (default 60)
# Work files go to build/fuzz in the worktree; findings are crash-* files there.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out="$root/build/fuzz"
seconds=${1:-60}
mkdir -p "$out/corpus" "$out/seeds"
CXX=${CXX:-clang++}
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src"
if [ ! -x "$out/xlsx_reader_fuzz" ] || [ "$root/src/core/xlsx_reader.cpp" -nt "$out/xlsx_reader_fuzz" ]; then
  $CXX $flags "$root/tests/fuzz/xlsx_reader_fuzz.cpp" "$root/src/core/xlsx_reader.cpp" \
    $(pkg-config --cflags --libs libzip expat) -o "$out/xlsx_reader_fuzz"
fi
# Seeds: small workbooks from the catalog generator, stored without
# compression so that mutations reach the XML.
generator="${GENERATOR:-$root/build/dev/tools/generate_catalogs}"
if [ -x "$generator" ] && [ -z "$(ls -A "$out/seeds")" ]; then
  "$generator" "$out/gen" --rows 12,6,12 >/dev/null
  /usr/bin/python3 - "$out/gen" "$out/seeds" <<'PY'
import os, sys, zipfile
src, dst = sys.argv[1], sys.argv[2]
for name in sorted(os.listdir(src)):
    if not name.endswith(".xlsx"):
        continue
    with zipfile.ZipFile(os.path.join(src, name)) as zin, \
         zipfile.ZipFile(os.path.join(dst, "stored-" + name), "w", zipfile.ZIP_STORED) as zout:
        for item in zin.infolist():
            zout.writestr(item.filename, zin.read(item.filename))
    os.link(os.path.join(src, name), os.path.join(dst, name)) if not os.path.exists(os.path.join(dst, name)) else None
PY
fi
cd "$out"
exec ./xlsx_reader_fuzz -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -dict="$root/tests/fuzz/xlsx.dict" -print_final_stats=1 corpus seeds

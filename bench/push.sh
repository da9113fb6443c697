#!/usr/bin/env bash
# Push of a 64 MiB and a 256 MiB file of random bytes: `vorn adb push` through
# the built-in client against `adb push`, to the same simulated headset
# through the same private adb server, in interleaved pairs (bench/pairs.py:
# median wall and processor time of each, median ratio of the pairs). Then,
# where strace is installed, the read() calls each makes on the local file.
# Every pushed file is pulled back and compared with the original.
#   bench/push.sh [RUNS]   (10 pairs a size by default)
set -euo pipefail
runs="${1:-10}"
# shellcheck source=bench/vorn_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/vorn_session.sh"

for size in 64 256; do
  payload="$work/payload-$size.bin"
  head -c $((size * 1024 * 1024)) /dev/urandom >"$payload"
  python3 "$root/bench/pairs.py" --runs "$runs" --warmup 1 \
    --name-a "vorn adb push $size MiB" --name-b "adb push $size MiB" \
    "$vorn adb push $payload /data/local/tmp/vorn.bin" \
    "adb push $payload /data/local/tmp/adb.bin"
  for who in vorn adb; do
    adb pull "/data/local/tmp/$who.bin" "$work/back.bin" >/dev/null
    cmp "$payload" "$work/back.bin"
  done
  if command -v strace >/dev/null 2>&1; then
    count_reads() {  # read() calls on the payload's descriptor
      strace -f -e trace=openat,read -o "$work/strace" "$@" >/dev/null 2>&1
      python3 - "$work/strace" "$payload" <<'PY'
import re, sys
fds, reads = set(), 0
for line in open(sys.argv[1]):
    m = re.search(r'openat\(.*"' + re.escape(sys.argv[2]) + r'".*= (\d+)$', line)
    if m:
        fds.add(m.group(1))
    m = re.search(r'read\((\d+),', line)
    if m and m.group(1) in fds:
        reads += 1
print(reads)
PY
    }
    echo "read() calls on the $size MiB file: vorn $(count_reads "$vorn" adb push "$payload" /data/local/tmp/vorn.bin)," \
      "adb $(count_reads adb push "$payload" /data/local/tmp/adb.bin)"
  fi
  rm -f "$payload"
done

#!/bin/sh
# The size of the 32-bit deliverable against its target, and what it is made of: the bytes that its link
# kept from each library and from the program's own code, read from the link map that the static build
# leaves beside the executable (<executable>.map; cmake/static_link.cmake asks the linker for it).
#
#   bench/deliverable_size.sh [EXECUTABLE]      (default build/release-i386/orvidel)
#
# Ends with tab-separated "value" lines for bench/all.sh's table: the size with its target (under 8 MiB,
# 8,388,608 bytes), then one line for each part, largest first. "program" is the program's own code after
# link-time optimisation, with what it compiles of Boost (Asio, Beast, Boost.URL), nlohmann/json and
# mustache, and the console's files built in. The parts count what the link kept of each
# (code, constant data, unwind tables, initialised data), as the map gives it before equal strings are
# merged; the rest of the file is the ELF headers and the alignment of sections and segments. Exits 1 when
# the executable is missing or over its target.
set -eu
cd "$(dirname "$0")/.."
exe=${1:-build/release-i386/orvidel}
map=$exe.map
if [ ! -f "$exe" ]; then
  echo "$exe is absent (scripts/release.sh makes it)" >&2
  exit 1
fi
bytes=$(stat -c %s "$exe")
limit=8388608
# The console's files are compiled into the program's own code: their bytes, for the line that says so.
console=$(find src/web/static src/web/templates -type f -exec cat {} + | wc -c)

echo "$exe: $bytes bytes"
awk -v b="$bytes" -v l="$limit" 'BEGIN {
  printf "value\t32-bit executable, size\t%.2f MiB (%d bytes)\t< 8 MiB (%d bytes)\t%s\n", b / 1048576, b, l,
    (b < l ? "met" : "NOT met")
}'
if [ ! -f "$map" ]; then
  echo "(no link map at $map: scripts/release.sh leaves one; the breakdown is skipped)"
  [ "$bytes" -lt "$limit" ]
  exit
fi

# In the map's memory part, an output section starts at the left margin and each input section that the
# link kept is a line " <section> <address> <size> <file>" (a long section name puts the rest on the next
# line). Sections that take no room in the file (.bss, .tbss and the like) and those that strip removes
# are left out.
awk -v b="$bytes" -v console="$console" '
  function part(file) {
    if (file ~ /libcrypto\.a\(/) return "OpenSSL libcrypto"
    if (file ~ /libssl\.a\(/) return "OpenSSL libssl"
    if (file ~ /libc\.a\(|libm\.a\(|libpthread\.a\(|\/crt[^\/]*\.o$/) return "glibc"
    if (file ~ /libstdc\+\+\.a\(|libsupc\+\+\.a\(|libgcc\.a\(|libgcc_eh\.a\(/) return "libstdc++ and libgcc"
    if (file ~ /libsodium\.a\(/) return "libsodium"
    if (file ~ /libz\.a\(/) return "zlib"
    if (file ~ /\.a\(/) { sub(/\(.*/, "", file); sub(/.*\//, "", file); return file }
    return "the program"
  }
  /^Linker script and memory map/ { memory = 1; next }
  !memory { next }
  /^[^ ]/ {
    out = $1
    skip = out ~ /^(\.bss|\.tbss|__libc_freeres_ptrs|\.comment|\.debug|\.stab|\.gnu\.|\.note\.GNU-stack|\/DISCARD\/|LOAD|OUTPUT)/
    next
  }
  skip { next }
  /^ [^ ]+$/ { pending = 1; next }
  {
    if (pending && $1 ~ /^0x/ && $2 ~ /^0x/ && NF >= 3) { size = $2; file = $3; pending = 0 }
    else if ($1 !~ /^0x/ && $2 ~ /^0x/ && $3 ~ /^0x/ && NF >= 4) { size = $3; file = $4; pending = 0 }
    else { pending = 0; next }
    n = hex(size)
    sum[part(file)] += n
    total += n
  }
  function hex(h,   i, c, v) {
    v = 0
    h = tolower(substr(h, 3))
    for (i = 1; i <= length(h); i++) { c = index("0123456789abcdef", substr(h, i, 1)) - 1; v = v * 16 + c }
    return v
  }
  END {
    n = 0
    for (p in sum) names[++n] = p
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (sum[names[j]] > sum[names[i]]) { t = names[i]; names[i] = names[j]; names[j] = t }
    for (i = 1; i <= n; i++) {
      p = names[i]
      label = p
      if (p == "the program") label = sprintf("program (console files %.2f MiB)", console / 1048576)
      printf "value\t  of it: %s\t%.2f MiB (%.1f %%)\t-\t-\n", label, sum[p] / 1048576, 100 * sum[p] / b
    }
    rest = b - total
    printf "value\t  of it: ELF headers, alignment\t%.2f MiB (%.1f %%)\t-\t-\n",
      rest / 1048576, 100 * rest / b
  }' "$map"
[ "$bytes" -lt "$limit" ]

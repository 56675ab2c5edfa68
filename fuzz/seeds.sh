#!/usr/bin/env bash
# Remakes the generated seeds of the fuzz corpora: tar archives written by GNU tar in each of its formats,
# gzip streams written by gzip, and the inputs whose first bytes are the target's own choices (the
# management stream's reader settings, the forgery protection's cookie age). The hand-written seeds beside
# them are kept as they are, and so are the inputs of crashes found earlier. The results are committed; CI
# does not run this.
#
#   fuzz/seeds.sh
set -euo pipefail
cd "$(dirname "$0")"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvidel-seeds-XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- tar_reader: small archives (one 512-byte block per record) in every format GNU tar writes.
out=corpus/tar_reader
mkdir -p "$out"
rm -f "$out"/gnutar-*
stage="$work/stage"
# gtar <seed name> <format> [tar options and members]
gtar() {
  local name=$1 format=$2
  shift 2
  local extra=()
  # PAX records carry the access and change times too: fixed ones, so that the seeds come out the same.
  # The header names carry no process id, and a global header's time is fixed.
  [ "$format" = pax ] && extra=(--pax-option='atime:=1700000000.5,ctime:=1700000000.25'
    --pax-option='exthdr.name=%d/PaxHeaders/%f,globexthdr.mtime=1700000000')
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner -b 1 --format="$format" "${extra[@]}" \
    -cf "$out/gnutar-$name.tar" "$@"
}
mkdir -p "$stage/bin" "$stage/share/doc"
printf 'orvidel\n' >"$stage/bin/orvidel"
chmod 0755 "$stage/bin/orvidel"
printf 'x' >"$stage/share/one-byte"
head -c 700 /dev/zero | tr '\0' 'a' >"$stage/share/doc/two-blocks.txt"
: >"$stage/share/empty"
ln -s ../bin/orvidel "$stage/share/link"
ln "$stage/share/one-byte" "$stage/share/hard"
mkfifo "$stage/share/fifo"
# Longer than the 100 bytes of the name field: USTAR keeps the directories in its prefix field, GNU writes a
# long-name entry, PAX a path record.
long="share/doc/a-path-longer-than-one-hundred-bytes/which-ustar-splits/into-its-prefix-field/and-the-name/leaf.txt"
mkdir -p "$(dirname "$stage/$long")"
printf 'long\n' >"$stage/$long"
# A sparse file: a hole between two pieces of data.
seq 1 800 >"$stage/sparse"
truncate -s 20000 "$stage/sparse"
printf 'end' >>"$stage/sparse"
find "$stage" -exec touch -h -d '@1700000000' {} +
# A fraction of a second, which only PAX keeps.
touch -d '@1700000000.123456789' "$stage/share/doc/two-blocks.txt"

files=(bin share/one-byte share/empty share/link share/hard)
for format in gnu oldgnu ustar pax; do
  gtar "$format" "$format" "${files[@]}" share/fifo
done
gtar v7 v7 "${files[@]}"  # which has no type for a FIFO
for format in gnu ustar pax; do
  gtar "$format-long" "$format" "$long" share/doc/two-blocks.txt
done
gtar gnu-sparse gnu --sparse sparse
# GNU tar names the data of a sparse PAX entry after its process id, so these two differ from run to run.
gtar pax-sparse pax --sparse --sparse-version=1.0 sparse
gtar pax-sparse-0.1 pax --sparse --sparse-version=0.1 sparse
gtar dir gnu --no-recursion share share/doc
# A PAX global header.
gtar pax-global pax --pax-option=globexthdr.name=global,comment=seed bin

# ---- gzip_reader: what gzip writes, with and without the name, several members, and no data.
out=corpus/gzip_reader
mkdir -p "$out"
rm -f "$out"/gzip-*
printf 'orvidel update archive seed\n' >"$work/text"
seq 1 300 >"$work/numbers"
touch -d '@1700000000' "$work/numbers"
gzip -c -n -9 "$work/text" >"$out/gzip-text.gz"
gzip -c -1 "$work/numbers" >"$out/gzip-named.gz"
{ gzip -c -n "$work/text"; gzip -c -n "$work/numbers"; } >"$out/gzip-two-members.gz"
gzip -c -n </dev/null >"$out/gzip-empty.gz"
gzip -c -n "$out/../tar_reader/gnutar-ustar.tar" >"$out/gzip-tar.gz"

# ---- vpn_management: four settings bytes (buffer size, longest line, peek, drop), then the stream.
out=corpus/vpn_management
mkdir -p "$out"
rm -f "$out"/stream-*
stream() {
  local name=$1 settings=$2
  shift 2
  { printf "$settings"; printf '%s\r\n' "$@"; } >"$out/stream-$name"
}
stream banner '\007\200\017\000' \
  ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info"
stream password '\006\200\017\017' "ENTER PASSWORD:" "SUCCESS: password is correct" \
  ">INFO:OpenVPN Management Interface Version 3 -- type 'help' for more info"
stream session '\004\200\017\000' \
  ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info" \
  "SUCCESS: real-time state notification set to ON" \
  "1700000000,CONNECTED,SUCCESS,10.8.0.6,198.51.100.1,1194,192.168.1.2,51000,fd00::6" "END" \
  "SUCCESS: bytecount interval changed" \
  ">STATE:1700000001,RECONNECTING,SIGUSR1,,,,," \
  ">STATE:1700000002,ASSIGN_IP,,10.8.0.6,,,,,fd00::6" \
  ">BYTECOUNT:12345,67890" ">BYTECOUNT:+5,-5" ">HOLD:Waiting for hold release:0" \
  ">LOG:1700000003,I,Initialization Sequence Completed" "ERROR: unknown command"
stream short-buffer '\000\010\003\001' ">STATE:9223372036854775807,EXITING,exit-with-notification" \
  ">BYTECOUNT:9223372036854775808,1" ">STATE:-9223372036854775808,WAIT,,1.2.3.4,5.6.7.8,2147483648,,-1"
printf '\007\200\000\000>BYTECOUNT:1,2\r\n>INFO:no newline at the end' >"$out/stream-no-newline"

# ---- csrf_cookie: the choice byte and four bytes of age, then the secret's bytes.
out=corpus/csrf_cookie
mkdir -p "$out"
rm -f "$out"/made-*
printf '\001\000\000\000\074%s' 'a secret of thirty-two bytes!!!!' >"$out/made-fresh"
printf '\003\000\000\250\300%s' 'a secret of thirty-two bytes!!!!' >"$out/made-old-changed-token"
printf '\000\377\377\377\377%s' 'a secret of another size' >"$out/made-future-wrong-size"

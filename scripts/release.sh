#!/usr/bin/env bash
# Builds the deliverable: one statically linked, stripped executable for 32-bit x86 Linux, with its static
# files built in, left at build/release-i386/orvidel (and its link map beside it, orvidel.map, which
# bench/deliverable_size.sh reads for the size of each part).
#
#   UPDATE_PUBLIC_KEY   required: the minisign public key that signs updates, the key line of its .pub
#                       file (56 characters of base64, the second line)
#   VERSION             the version it reports (default: the release-i386 preset's)
#   JOBS                parallel build jobs (default: the number of processors)
#
# The executable needs no library of the machine it runs on. Host names are looked up in /etc/hosts and
# with the DNS servers of /etc/resolv.conf only, whatever /etc/nsswitch.conf names (a static program could
# use no other source safely), and TLS finds the machine's trusted roots in the usual places of the major
# distributions (SSL_CERT_FILE and SSL_CERT_DIR first).
set -euo pipefail
cd "$(dirname "$0")/.."

key=${UPDATE_PUBLIC_KEY:-}
if [ -z "$key" ]; then
  echo "release.sh: UPDATE_PUBLIC_KEY is not set; give the minisign public key that signs updates" \
    "(the second line of its .pub file)" >&2
  exit 2
fi
# The key goes into the program as it stands: it must be what minisign writes, an Ed25519 key.
if ! [[ $key =~ ^[A-Za-z0-9+/]{56}$ ]] || [ "$(printf '%s' "$key" | base64 -d 2>/dev/null | head -c 2)" != Ed ]; then
  echo "release.sh: UPDATE_PUBLIC_KEY is not a minisign public key (56 characters of base64 for an Ed25519 key)" >&2
  exit 2
fi

scripts/setup.sh release
settings=(-DUPDATE_PUBLIC_KEY="$key")
if [ -n "${VERSION:-}" ]; then
  settings+=(-DVERSION="$VERSION")
fi
cmake --preset release-i386 "${settings[@]}" >/dev/null
cmake --build --preset release-i386 -j "${JOBS:-$(nproc)}"

exe=build/release-i386/orvidel
# Checked, not assumed: one 32-bit x86 executable without a program interpreter or dynamic section (so
# without a single shared library) and without symbols.
info=$(file -b "$exe")
headers=$(i686-linux-gnu-readelf -lW "$exe")
for want in "ELF 32-bit LSB executable" "Intel 80386" "statically linked" ", stripped"; do
  if [[ $info != *"$want"* ]]; then
    echo "release.sh: $exe is not what it should be (${want#, }): $info" >&2
    exit 1
  fi
done
if grep -qE '^ +(INTERP|DYNAMIC) ' <<<"$headers"; then
  echo "release.sh: $exe asks for a program interpreter or shared libraries:" >&2
  echo "$headers" >&2
  exit 1
fi
echo "$exe: $(stat -c %s "$exe") bytes, $info"

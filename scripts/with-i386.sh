#!/usr/bin/env bash
# Usage: scripts/with-i386.sh EXECUTABLE COMMAND [ARGUMENT...]
#
# Runs the command with this machine able to run the 32-bit x86 executable. Some kernels run such programs
# themselves; others refuse them ("Exec format error"). On those, and as root, Debian's qemu-i386-static
# (package qemu-user-static) is registered with the kernel's binfmt_misc for the command's run, after
# mounting binfmt_misc when it is not: every start of a 32-bit program then goes through the emulator,
# also the one by which a running agent replaces itself with the file at its path. The registration, and a
# mount made here, are removed afterwards. Says which of the two ran; ends with the command's status.
set -euo pipefail

if [ $# -lt 2 ]; then
  sed -n 's/^# \{0,1\}//; 2,3p' "$0" >&2
  exit 2
fi
exe=$1
shift

misc=/proc/sys/fs/binfmt_misc
name=orvidel-i386
emulator=/usr/bin/qemu-i386-static
# qemu's own pattern for 32-bit x86 executables (ELF class 32, little-endian, machine 3).
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

runs() {
  "$exe" --version >/dev/null 2>&1
}

# The interpreter of an enabled binfmt_misc entry for such executables, if the machine has one.
handler() {
  local entry
  [ -e "$misc/status" ] || return 0
  for entry in "$misc"/*; do
    case ${entry##*/} in register | status) continue ;; esac
    if grep -qx enabled "$entry" 2>/dev/null &&
      grep -q '^magic 7f454c4601010100000000000000000002000300' "$entry" 2>/dev/null; then
      sed -n 's/^interpreter //p' "$entry"
      return 0
    fi
  done
}

mounted=false
registered=false
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  if $registered; then echo -1 >"$misc/$name" || true; fi
  if $mounted; then umount "$misc" || true; fi
}
trap cleanup EXIT

if [ ! -e "$misc/status" ] && [ "$(id -u)" = 0 ]; then
  mount -t binfmt_misc binfmt_misc "$misc"
  mounted=true
fi
# A registration of ours left by a run that was killed would pass for the machine's own.
if [ -e "$misc/$name" ]; then
  echo -1 >"$misc/$name"
fi

if runs; then
  via=$(handler)
  if [ -n "$via" ]; then
    echo "32-bit x86 executables: run by $via, which this machine has registered with binfmt_misc"
  else
    echo "32-bit x86 executables: run by this machine's kernel itself"
  fi
else
  why=$("$exe" --version 2>&1 >/dev/null || true)
  if [ "$(id -u)" != 0 ] || [ ! -x "$emulator" ]; then
    echo "with-i386.sh: this kernel does not run $exe (${why:-no reason given}), and registering" \
      "$emulator with binfmt_misc needs root and the package qemu-user-static" >&2
    exit 1
  fi
  # F: the emulator is opened now, so it serves in every mount namespace; P: argv[0] stays as given.
  printf ':%s:M::%s:%s:%s:FP\n' "$name" "$magic" "$mask" "$emulator" >"$misc/register"
  registered=true
  if ! runs; then
    echo "with-i386.sh: $exe does not run through $emulator either" >&2
    exit 1
  fi
  echo "32-bit x86 executables: this kernel refuses them (Exec format error); run by $emulator," \
    "registered with binfmt_misc for this run"
fi

status=0
"$@" || status=$?
exit "$status"

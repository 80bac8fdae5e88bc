#!/bin/sh
# Runs the Windows pe-dump (through the emulator) and the Linux pe-dump on the same files and
# fails unless every file gives the same values; only the line endings may differ.
#   pe_dump_compare.sh EMULATOR WINDOWS_PE_DUMP LINUX_PE_DUMP FILE_OR_FOLDER...
# A folder stands for the .exe and .dll files in it.
set -u
emulator=$1 windows=$2 linux=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compared=0 failed=0

check() {
  if ! "$linux" "$1" > "$work/linux"; then
    echo "linux pe-dump failed on $1"; return 1
  fi
  if ! "$emulator" "$windows" "$1" < /dev/null > "$work/windows.crlf"; then
    echo "windows pe-dump failed on $1"; return 1
  fi
  tr -d '\r' < "$work/windows.crlf" > "$work/windows"
  if [ "$(wc -l < "$work/linux")" -ne 2319 ]; then
    echo "linux pe-dump printed $(wc -l < "$work/linux") values for $1"; return 1
  fi
  if ! cmp -s "$work/linux" "$work/windows"; then
    echo "values differ for $1 (< linux, > windows):"
    diff "$work/linux" "$work/windows" | head -20
    return 1
  fi
}

for arg in "$@"; do
  if [ -d "$arg" ]; then files=$(ls "$arg"/*.exe "$arg"/*.dll 2>/dev/null); else files=$arg; fi
  for f in $files; do
    if check "$f"; then compared=$((compared + 1)); else failed=$((failed + 1)); fi
  done
done
echo "$compared files gave the same values, $failed did not"
[ "$failed" -eq 0 ] && [ "$compared" -ge 10 ]

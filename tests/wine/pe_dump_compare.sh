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

# check FILE: prints nothing when both agree, else why not. Each check has its own folder.
check() {
  d=$(mktemp -d "$work/check.XXXXXX")
  if ! "$linux" "$1" > "$d/linux"; then
    echo "linux pe-dump failed on $1"; return
  fi
  if ! "$emulator" "$windows" "$1" < /dev/null > "$d/windows.crlf"; then
    echo "windows pe-dump failed on $1"; return
  fi
  tr -d '\r' < "$d/windows.crlf" > "$d/windows"
  if [ "$(wc -l < "$d/linux")" -ne 2319 ]; then
    echo "linux pe-dump printed $(wc -l < "$d/linux") values for $1"; return
  fi
  if ! cmp -s "$d/linux" "$d/windows"; then
    echo "values differ for $1 (< linux, > windows):"
    diff "$d/linux" "$d/windows" | head -20
  fi
}

# Four files at a time: a Wine start is mostly waiting.
n=0
for arg in "$@"; do
  if [ -d "$arg" ]; then files=$(ls "$arg"/*.exe "$arg"/*.dll 2>/dev/null); else files=$arg; fi
  for f in $files; do
    n=$((n + 1))
    check "$f" > "$work/result.$n" 2>&1 &
    [ $((n % 4)) -eq 0 ] && wait
  done
done
wait
failed=0
for r in "$work"/result.*; do
  [ -s "$r" ] || continue
  cat "$r"
  failed=$((failed + 1))
done
echo "$((n - failed)) files gave the same values, $failed did not"
[ "$failed" -eq 0 ] && [ "$((n - failed))" -ge 10 ]

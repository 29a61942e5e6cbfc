#!/usr/bin/env bash
# Checks that each argument is a PE32+ EFI boot service driver for x64 with base relocations, no
# import table, no static constructor sections, and the hardware seam exported.
set -u
fail=0
for img in "$@"; do
  if [ ! -f "$img" ]; then echo "FAIL $img: missing"; fail=1; continue; fi
  kind=$(file -b "$img")
  case "$kind" in
    "PE32+ executable (EFI boot service driver) x86-64"*) ;;
    *) echo "FAIL $img: file says '$kind'"; fail=1 ;;
  esac
  sections=$(objdump -h "$img")
  if ! grep -qE '^ +[0-9]+ +\.reloc ' <<<"$sections"; then echo "FAIL $img: no .reloc section"; fail=1; fi
  if grep -qE '\.CRT|\.ctors|\.init_array' <<<"$sections"; then echo "FAIL $img: has static constructors"; fail=1; fi
  headers=$(objdump -p "$img")
  if grep -q 'The Import Tables' <<<"$headers"; then echo "FAIL $img: has an import table"; fail=1; fi
  # Data directory entry 1 (import table) must be empty.
  imp=$(grep -E '^Entry 1 ' <<<"$headers" | awk '{print $3, $4}')
  if [ "$imp" != "0000000000000000 00000000" ]; then echo "FAIL $img: import directory is '$imp'"; fail=1; fi
  if ! grep -qE '\] HardwareSeam$' <<<"$headers"; then echo "FAIL $img: HardwareSeam is not exported"; fail=1; fi
  if ! grep -qE '^Subsystem\s+0000000b' <<<"$headers"; then echo "FAIL $img: subsystem is not 11"; fail=1; fi
  entry=$(grep -E '^AddressOfEntryPoint' <<<"$headers" | awk '{print $2}')
  if [ -z "$entry" ] || [ "$((16#$entry))" -eq 0 ]; then echo "FAIL $img: no entry point"; fail=1; fi
  [ $fail -eq 0 ] && echo "ok $img: $kind, entry 0x$entry"
done
exit $fail

#!/usr/bin/env bash
# Checks that host driver images are freestanding: the only symbols they leave undefined are the
# sanitizers' runtime, and they export just the entry point and the hardware seam.
set -u
fail=0
for img in "$@"; do
  undef=$(nm -D --undefined-only "$img" | awk '{print $NF}' |
          grep -vE '^(__asan|__ubsan|__sanitizer|__lsan|_ITM_|__gmon_start__|_Jv_RegisterClasses|__cxa_finalize)' || true)
  if [ -n "$undef" ]; then echo "FAIL $img: needs hosted symbols:"; echo "$undef"; fail=1; fi
  exported=$(nm -D --defined-only "$img" | awk '{print $NF}' | grep -vE '^(_init|_fini|__bss_start|_edata|_end)$' | sort | tr '\n' ' ')
  if [ "$exported" != "EfiMain HardwareSeam " ]; then echo "FAIL $img: exports '$exported'"; fail=1; fi
  needed=$(objdump -p "$img" | awk '/NEEDED/ {print $2}')
  if [ -n "$needed" ]; then echo "FAIL $img: depends on $needed"; fail=1; fi
  [ $fail -eq 0 ] && echo "ok $img"
done
exit $fail

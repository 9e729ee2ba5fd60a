#!/usr/bin/env bash
# Runs the Linux build of the program on a device that fails in one scripted way (the
# faulty PCM plugin of the test tree), and checks how it ends, how soon, and that every
# frame the device took is the exact tone from frame 0.
#   faulty_device_end_to_end.sh TONE TONE_REFERENCE PLUGIN CASE
# CASE: eintr-once    one write is interrupted: the tone plays on whole until the device stops
#       epipe-writes  every write fails from the fifth on: the device is lost, at once
#       never-resumes a write finds the device suspended and it never resumes: the program
#                     gives up on the resume by the call's 2000 ms, prepares it and plays on
set -euo pipefail

tone=$1
reference=$2
plugin=$3
case=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL ($case): $*" >&2; exit 1; }

preload=""
case $case in
eintr-once) fault=eintr-once expected=5b4 most_ms=4000 ;;
epipe-writes) fault=epipe-writes expected=88890004 most_ms=1000 ;;
never-resumes) fault=suspend expected=5b4 most_ms=6500 preload=$plugin ;;
*) fail "unknown case" ;;
esac

# The device plays 40 buffers of 50 ms, then stops: the program's wait then times out.
printf 'pcm_type.faulty { lib "%s" }\npcm.!default { type faulty; fault "%s"; fault_at 5; stop_after 96000; file "%s" }\n' \
  "$plugin" "$fault" "$work/capture.raw" >"$work/asound.conf"

started=$(date +%s%N)
status=0
# The sanitizer build's runtime asks to come first among preloaded libraries.
ALSA_CONFIG_PATH=$work/asound.conf LD_PRELOAD=$preload ASAN_OPTIONS=verify_asan_link_order=0 \
  timeout 30 "$tone" >"$work/stdout" 2>"$work/stderr" || status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))

output=$(cat "$work/stdout")
[ "$status" -eq 0 ] || fail "exit status $status, expected 0 (124: it did not end)"
[ "$output" == "Initialized with buffer of 0.050000sPlayExclusiveStream() returned $expected" ] ||
  fail "standard output [$output]"
[ ! -s "$work/stderr" ] || fail "standard error is not empty: $(head -c 2000 "$work/stderr")"
[ "$elapsed_ms" -le "$most_ms" ] || fail "ended after $elapsed_ms ms, expected at most $most_ms"

frames=$(( $(stat -c %s "$work/capture.raw") / 4 ))
"$reference" "$frames" 2 16 >"$work/reference.raw"
cmp "$work/capture.raw" "$work/reference.raw" || fail "what the device took is not the tone"
if [ "$expected" == 5b4 ]; then
  [ "$frames" -ge 96000 ] || fail "the device took only $frames frames, expected 96000"
fi
echo "PASS ($case): ended after $elapsed_ms ms, the device took $frames frames of the exact tone"

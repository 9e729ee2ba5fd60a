#!/usr/bin/env bash
# Runs the Linux build of the program against a private sound server (a null sink, its
# socket in a temporary runtime directory) reached through ALSA, with ALSA's file plugin
# keeping a copy of every byte the program writes.
#   linux_end_to_end.sh TONE TONE_REFERENCE CASE [SERVER]
# CASE: freeze         play ~3 s, freeze the server past the 2000 ms limit, then resume it
#       server-killed  play ~2 s, kill the server
#       stalled        play, stop the program itself for 1 s (the device runs dry), let it go
#                      on, then freeze the server so that it ends
#       no-device      no ALSA PCM at all (with PipeWire: its plugin, and no server)
#       closed-output  no ALSA PCM, and standard output a pipe whose reader has gone
# SERVER: pulseaudio      PulseAudio, through ALSA's pulse plugin (the default)
#         pipewire-pulse  PipeWire's PulseAudio service, through ALSA's pulse plugin
#         pipewire        PipeWire, through its own ALSA plugin
set -euo pipefail

tone=$1
reference=$2
case=$3
server=${4:-pulseaudio}

here=$(dirname "$0")
source "$here/../scripts/lib/sound-server.sh"
source "$here/../scripts/lib/pipewire-server.sh"

work=$(mktemp -d)
tone_pid=""
cleanup() {
  [ -n "$tone_pid" ] && kill -KILL "$tone_pid" 2>/dev/null || true
  stop_sound_server
  stop_pipewire_server
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL ($server, $case): $*" >&2; exit 1; }

# The ALSA PCM that reaches the server, and the processes to freeze and to kill.
case $server in
pulseaudio | pipewire-pulse)
  slave='{ type pulse }'
  ;;
pipewire)
  plugin=$(pipewire_alsa_plugin 2>/dev/null) || fail "ALSA's pipewire plugin cannot be unpacked"
  printf 'pcm_type.pipewire { lib "%s" }\n' "$plugin" >"$work/plugin.conf"
  slave='{ type pipewire; playback_node "-1"; capture_node "-1" }'
  ;;
*)
  fail "unknown server"
  ;;
esac
start_server() {
  case $server in
  pulseaudio) start_sound_server "$work" || fail "no sound server"; frozen_pid=$server_pid killed_pid=$server_pid ;;
  pipewire-pulse)
    start_pipewire_server "$work" pulse || fail "no sound server"
    frozen_pid=$pipewire_pid killed_pid=$pipewire_pulse_pid
    ;;
  pipewire) start_pipewire_server "$work" || fail "no sound server"; frozen_pid=$pipewire_pid killed_pid=$pipewire_pid ;;
  esac
}

# Waits up to $1 seconds for the program to end; its exit status goes to $status.
wait_for_tone() {
  local deadline=$(( $(date +%s%N) + $1 * 1000000000 ))
  while kill -0 "$tone_pid" 2>/dev/null; do
    [ "$(date +%s%N)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  status=0
  wait "$tone_pid" || status=$?
  tone_pid=""
}

# User and system time of a process so far.
cpu_milliseconds() {
  local fields
  read -ra fields <"/proc/$1/stat"
  # The command name (field 2) holds no spaces here; utime and stime are fields 14 and 15.
  echo $(( (fields[13] + fields[14]) * 1000 / $(getconf CLK_TCK) ))
}

expect_output() {
  local output
  output=$(cat "$work/stdout"; echo x)
  output=${output%x}
  [ "$status" -eq 0 ] || fail "exit status $status, expected 0"
  [ "$output" == "$1" ] || fail "standard output [$output], expected [$1]"
  [ ! -s "$work/stderr" ] || fail "standard error is not empty: $(head -c 2000 "$work/stderr")"
}

capture=$work/capture.raw
{
  [ -f "$work/plugin.conf" ] && cat "$work/plugin.conf"
  printf 'pcm.!default { type file; slave.pcm %s; file "%s"; format "raw" }\n' "$slave" "$capture"
} >"$work/asound.conf"

case $case in
freeze | stalled)
  start_server
  ALSA_CONFIG_PATH=$work/asound.conf "$tone" >"$work/stdout" 2>"$work/stderr" &
  tone_pid=$!
  if [ "$case" == stalled ]; then
    sleep 2
    kill -STOP "$tone_pid"
    sleep 1
    kill -CONT "$tone_pid"
    sleep 3
    kill -0 "$tone_pid" 2>/dev/null || fail "the program did not survive running dry"
  else
    sleep 3
    # A gross bound that only a spin breaks (playing costs about 0.02 s a second here, and
    # this machine's worst episodes of expensive wake-ups ten times that).
    cpu_ms=$(cpu_milliseconds "$tone_pid")
    echo "the program used $cpu_ms ms of CPU in its first 3 s"
    [ "$cpu_ms" -le 1000 ] || fail "the program used $cpu_ms ms of CPU in 3 s of play"
  fi
  kill -STOP "$frozen_pid"
  frozen_at=$(date +%s%N)
  # The 2000 ms limit runs out while the server is still frozen.
  wait_for_tone 4 && echo "ended $(( ($(date +%s%N) - frozen_at) / 1000000 )) ms into the freeze"
  sleep 0.5
  kill -CONT "$frozen_pid"
  if [ -n "$tone_pid" ]; then wait_for_tone 5 || fail "the program did not end after the freeze"; fi
  expect_output "Initialized with buffer of 0.050000sPlayExclusiveStream() returned 5b4"

  # Every byte written is the tone, from frame 0, on both channels, no gap or repeat.
  bytes=$(stat -c %s "$capture")
  frames=$(( bytes / 4 ))
  [ "$frames" -ge 120000 ] || fail "only $frames frames captured, expected at least 2.5 s"
  "$reference" "$frames" 2 16 >"$work/reference.raw"
  cmp "$capture" "$work/reference.raw" || fail "the captured stream is not the tone"
  echo "captured $frames frames ($(( frames / 48 )) ms) of the exact tone"
  ;;
server-killed)
  start_server
  ALSA_CONFIG_PATH=$work/asound.conf "$tone" >"$work/stdout" 2>"$work/stderr" &
  tone_pid=$!
  sleep 2
  kill -KILL "$killed_pid"
  killed_at=$(date +%s%N)
  wait_for_tone 3 || fail "the program did not end within 3 s of losing its server"
  echo "ended $(( ($(date +%s%N) - killed_at) / 1000000 )) ms after the server was killed"
  expect_output "Initialized with buffer of 0.050000sPlayExclusiveStream() returned 88890004"
  ;;
no-device)
  # PulseAudio: no PCM at all; PipeWire: its plugin, with no server to reach.
  if [ "$server" == pipewire ]; then cp "$work/asound.conf" "$work/empty.conf"; else : >"$work/empty.conf"; fi
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$XDG_RUNTIME_DIR"
  ALSA_CONFIG_PATH=$work/empty.conf "$tone" >"$work/stdout" 2>"$work/stderr" &
  tone_pid=$!
  wait_for_tone 10 || fail "the program did not end without a device"
  expect_output "PlayExclusiveStream() returned 80070490"
  ;;
closed-output)
  : >"$work/empty.conf"
  mkfifo "$work/pipe"
  exec 4<>"$work/pipe" 5>"$work/pipe"  # a reader first, so that opening the writer does not block
  exec 4<&-
  ALSA_CONFIG_PATH=$work/empty.conf "$tone" >&5 2>"$work/stderr" &
  tone_pid=$!
  exec 5>&-
  : >"$work/stdout"
  wait_for_tone 10 || fail "the program did not end"
  expect_output ""
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "PASS ($server, $case)"

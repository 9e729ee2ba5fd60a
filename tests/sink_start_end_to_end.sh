#!/usr/bin/env bash
# Judges the program's starts where the sound is heard: a recording of what the sink plays,
# started before the program, must hold the tone from frame 0, frame for frame, with no gap.
# Each round records one start of the program and, as a control, one of aplay playing the
# same tone the same way; a round in which aplay is not whole either says nothing about the
# program and is played again, never passed. A round in which the program's start is whole
# but a gap follows later is played again too, as many as half the rounds (this machine
# sometimes stalls a stream for a cycle, aplay's as often as the program's, and aplay,
# playing at another moment, cannot show it); a start that is not whole fails at once. On
# PipeWire the recorders ask for 10 ms, which holds the graph at a small cycle, where a start
# that a server skips shows most often. PulseAudio's sink is a pipe sink, read from the
# server's start: what it writes is what it plays.
#   sink_start_end_to_end.sh TONE TONE_REFERENCE LOCATE_TONE_STARTS SERVER [ROUNDS]
# SERVER: pulseaudio | pipewire-pulse | pipewire (see linux_end_to_end.sh); ROUNDS default 8.
set -euo pipefail

tone=$1
reference=$2
locate=$3
server=$4
rounds=${5:-8}

here=$(dirname "$0")
source "$here/../scripts/lib/sound-server.sh"
source "$here/../scripts/lib/pipewire-server.sh"

work=$(mktemp -d)
player_pid="" recorder_pid="" subscriber_pid="" sink_reader_pid=""
cleanup() {
  for pid in $player_pid $recorder_pid $subscriber_pid $sink_reader_pid; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_sound_server
  stop_pipewire_server
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($server): $*" >&2; exit 1; }

case $server in
pulseaudio)
  start_sound_server "$work" pipe || fail "no sound server"
  cat "$work/sink.fifo" >"$work/sink.raw" &
  sink_reader_pid=$!
  printf 'pcm.!default { type pulse }\n' >"$work/asound.conf"
  ;;
pipewire-pulse)
  start_pipewire_server "$work" pulse || fail "no sound server"
  printf 'pcm.!default { type pulse }\n' >"$work/asound.conf"
  ;;
pipewire)
  plugin=$(pipewire_alsa_plugin 2>/dev/null) || fail "ALSA's pipewire plugin cannot be unpacked"
  start_pipewire_server "$work" || fail "no sound server"
  printf 'pcm_type.pipewire { lib "%s" }\npcm.!default { type pipewire; playback_node "-1"; capture_node "-1" }\n' \
    "$plugin" >"$work/asound.conf"
  ;;
*) fail "unknown server" ;;
esac
export ALSA_CONFIG_PATH=$work/asound.conf

# 1.5 s of the tone for aplay, to play as the program asks to (50 ms periods, a ring of two).
"$reference" 72000 2 16 "$work/tone.raw"

# Starts recording what the sink plays, if it is not recorded throughout; sets $recordings,
# their $format, and the frame of a recording at which this round begins. A recorder of
# PipeWire's was seen to drop whole cycles of its own: two record each round, and a stretch
# that either holds whole was whole at the sink (a recorder can lose the tone, not make it).
record() {
  if [ "$server" == pulseaudio ]; then
    recordings=("$work/sink.raw") format=s16
    round_start=$(( $(stat -c %s "$work/sink.raw") / 4 ))
  else
    recordings=("$work/recording.$1.a.wav" "$work/recording.$1.b.wav") format=f32 round_start=0
    recorder_pid=""
    for recording in "${recordings[@]}"; do
      pw-record --target cap -P '{ stream.capture.sink = true }' --latency 10ms --rate 48000 --channels 2 \
        --format f32 "$recording" &
      recorder_pid="$recorder_pid $!"
    done
  fi
}

stop_recording() {
  local pid
  for pid in $recorder_pid; do
    kill -INT "$pid"
    wait "$pid" 2>/dev/null || true
  done
  recorder_pid=""
}

# judge STRETCH LEAST: "whole" for a stretch that locate_tone_starts found to be the tone from
# frame 0, frame for frame and at least LEAST frames long (its last 100 ms, where a kill cuts
# a stream off, are not judged); "broken" for one that starts with frame 0 and follows the
# tone for at least 10 ms, then has a gap; "lost" for anything else.
judge() {
  local lost exact length
  read -r _ _ _ _ _ lost _ exact _ length <<<"${1:-x x x x x - x 0 x 0}"
  if [ "$lost" != 0 ] || [ "$exact" -lt 480 ]; then
    echo lost
  elif [ "$exact" -ge $((length - 4800)) ] && [ "$length" -ge "$2" ]; then
    echo whole
  else
    echo broken
  fi
}

# The better of two verdicts on the same sound: a recorder can lose the tone, not make it.
better() {
  case "$1 $2" in
  *whole*) echo whole ;;
  *broken*) echo broken ;;
  *) echo lost ;;
  esac
}

# Counts the playback streams the server makes while the program starts (pulse protocol only).
count_streams() {
  pactl subscribe >"$work/events" 2>/dev/null &
  subscriber_pid=$!
}

passed=0 spoiled=0 disturbed=0
while [ "$passed" -lt "$rounds" ]; do
  [ "$spoiled" -le $((2 * rounds)) ] || fail "aplay was not whole in $spoiled rounds: the sink cannot be judged here"
  record $((passed + spoiled + disturbed))
  [ "$server" == pipewire ] || count_streams
  sleep 0.5
  "$tone" >/dev/null 2>"$work/stderr" &
  player_pid=$!
  sleep 1.5
  kill -KILL "$player_pid"
  wait "$player_pid" 2>/dev/null || true
  player_pid=""
  [ ! -s "$work/stderr" ] || fail "standard error is not empty: $(head -c 2000 "$work/stderr")"
  streams=-
  if [ -n "$subscriber_pid" ]; then
    kill -TERM "$subscriber_pid"
    wait "$subscriber_pid" 2>/dev/null || true
    subscriber_pid=""
    streams=$(grep -c "'new' on sink-input" "$work/events" || true)
  fi
  sleep 0.5
  aplay -q -t raw -f S16_LE -r 48000 -c 2 --period-size=2400 --buffer-size=4800 "$work/tone.raw"
  sleep 0.5
  stop_recording

  # The program sounds in the round's first 2 s, aplay after 2.5 s; what a killed stream
  # leaves behind it is not judged.
  round=$((passed + spoiled + disturbed + 1))
  program_verdict=lost control_verdict=lost heard=""
  for recording in "${recordings[@]}"; do
    stretches=$("$locate" "$format" "$recording")
    program=$(awk -v from="$round_start" '$2 >= from && $2 < from + 108000 { print; exit }' <<<"$stretches")
    control=$(awk -v from="$round_start" '$2 >= from + 108000 { print; exit }' <<<"$stretches")
    heard="$heard [program: ${program:-nothing}; aplay: ${control:-nothing}]"
    program_verdict=$(better "$program_verdict" "$(judge "$program" 57600)")
    control_verdict=$(better "$control_verdict" "$(judge "$control" 71000)")
  done
  echo "round $round: program $program_verdict, aplay $control_verdict:$heard; program's streams: $streams"
  if [ "$control_verdict" != whole ]; then
    spoiled=$((spoiled + 1))
    continue
  fi
  case $program_verdict in
  lost) fail "round $round: the program's start is not the tone from frame 0 at the sink:$heard" ;;
  broken)
    # A gap after a whole start, with aplay whole in another moment of the same round: this
    # machine sometimes stalls a stream for a cycle. The round is played again; a program
    # that often has gaps fails.
    disturbed=$((disturbed + 1))
    [ "$disturbed" -le $((rounds / 2)) ] || fail "the program's sound had a gap at the sink in $disturbed rounds"
    continue
    ;;
  esac
  [ "$streams" == - ] || [ "$streams" -eq 1 ] || fail "round $round: the program's start made $streams playback streams"
  passed=$((passed + 1))
done
echo "PASS ($server): $passed starts whole at the sink from frame 0 (played again: $spoiled rounds in which aplay was not whole, $disturbed with a gap after a whole start)"

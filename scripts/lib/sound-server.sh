# A private PulseAudio server for tests and measurements: a null sink named "cap" at
# 48000 Hz stereo, its socket in the runtime directory of the caller's choosing, kept awake
# by a silent stream. Runs as root or as the user. Source this file, then:
#   start_sound_server WORK_DIR [pipe]   sets HOME and XDG_RUNTIME_DIR under WORK_DIR, starts
#                                        the server, waits until it answers; its pid is in
#                                        $server_pid. With "pipe" the sink "cap" writes what
#                                        it plays, paced by the clock, to the FIFO
#                                        WORK_DIR/sink.fifo, which the caller reads.
#   stop_sound_server                    resumes it if frozen and stops it, by its pid

server_pid=""
keepalive_pid=""

start_sound_server() {
  local work=$1 sink="module-null-sink sink_name=cap rate=48000 channels=2"
  # What reaches a null sink is seen only through its monitor, which misses what the sink
  # mixes in by rewinding its queue at a stream's start; a pipe sink never rewinds.
  [ "${2:-}" != pipe ] ||
    sink="module-pipe-sink sink_name=cap file=$work/sink.fifo format=s16le rate=48000 channels=2 use_system_clock_for_timing=yes"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --log-target=stderr \
    -L "$sink" \
    -L "module-native-protocol-unix auth-anonymous=1" 2>"$work/server.log" &
  server_pid=$!
  local attempt
  for attempt in $(seq 100); do
    pactl info >/dev/null 2>&1 && break
    if ! kill -0 "$server_pid" 2>/dev/null || [ "$attempt" -eq 100 ]; then
      cat "$work/server.log" >&2
      echo "the sound server did not come up" >&2
      return 1
    fi
    sleep 0.1
  done
  # While idle, the null sink sleeps through 2 s blocks and takes up a new stream's latency
  # only when it wakes, so a stream that connects then waits up to 2 s for its first
  # request, which no real device does. A silent stream at a device-like latency, connected
  # well ahead, keeps it awake; silence adds nothing to what the sink plays.
  pacat --playback -d cap --format=s16le --rate=48000 --channels=2 --latency-msec=20 </dev/zero &
  keepalive_pid=$!
  sleep 2.5
}

stop_sound_server() {
  [ -n "$keepalive_pid" ] && kill -TERM "$keepalive_pid" 2>/dev/null || true
  keepalive_pid=""
  [ -n "$server_pid" ] || return 0
  kill -CONT "$server_pid" 2>/dev/null || true
  kill -TERM "$server_pid" 2>/dev/null || true
  local attempt
  for attempt in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null || true
  server_pid=""
}

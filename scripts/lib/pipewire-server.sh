# A private PipeWire for tests and measurements: pipewire with a null sink named "cap" at
# 48000 Hz stereo, WirePlumber as its session manager (which makes "cap" the default sink),
# and, when asked, pipewire-pulse for PulseAudio clients. Runs as root or as the user,
# without D-Bus. Source this file, then:
#   start_pipewire_server WORK_DIR [pulse]   sets HOME and the XDG directories under WORK_DIR,
#                                            starts the servers, waits until the sink is the
#                                            default; their pids are in $pipewire_pid,
#                                            $wireplumber_pid and $pipewire_pulse_pid
#   stop_pipewire_server                     resumes them if frozen and stops them, by pid
#   pipewire_alsa_plugin                     prints the path of ALSA's pipewire plugin
# ALSA's pipewire plugin conflicts with PulseAudio as a Debian package, so it is unpacked
# from its package into a cache of its own rather than installed.

pipewire_pid=""
wireplumber_pid=""
pipewire_pulse_pid=""

pipewire_alsa_plugin() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/tone/pipewire-alsa
  local version plugin
  version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0)
  plugin=$cache/$version/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -dumpmachine)/alsa-lib/libasound_module_pcm_pipewire.so
  if [ ! -f "$plugin" ]; then
    local download
    download=$(mktemp -d)
    (cd "$download" && apt-get download "pipewire-alsa=$version" >/dev/null) || { rm -rf "$download"; return 1; }
    mkdir -p "$cache/$version"
    dpkg -x "$download"/pipewire-alsa_*.deb "$cache/$version"
    rm -rf "$download"
  fi
  echo "$plugin"
}

start_pipewire_server() {
  local work=$1 with_pulse=${2:-}
  export HOME=$work/home XDG_RUNTIME_DIR=$work/runtime XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d" \
    "$XDG_CONFIG_HOME/wireplumber/main.lua.d"
  chmod 700 "$XDG_RUNTIME_DIR"
  cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/tone-test.conf" <<'CONF'
context.properties = { support.dbus = false }
context.objects = [
  { factory = adapter
    args = {
      factory.name = support.null-audio-sink
      node.name = cap
      media.class = Audio/Sink
      audio.position = [ FL FR ]
      audio.rate = 48000
      object.linger = true
      priority.driver = 1
      priority.session = 1
    }
  }
]
CONF
  # Without D-Bus, WirePlumber stalls unless it is told not to look for the portal and the
  # device reservation service; the setting must come after the stock settings (50-*) and
  # before the stock fragment that enables everything (90-enable-all).
  cat >"$XDG_CONFIG_HOME/wireplumber/main.lua.d/80-tone-test.lua" <<'LUA'
default_access.properties["enable-flatpak-portal"] = false
alsa_monitor.properties["alsa.reserve"] = false
LUA
  pipewire >"$work/pipewire.log" 2>&1 &
  pipewire_pid=$!
  wait_for "pipewire" "[ -S '$XDG_RUNTIME_DIR/pipewire-0' ]" "$work/pipewire.log" || return 1
  wireplumber >"$work/wireplumber.log" 2>&1 &
  wireplumber_pid=$!
  wait_for "the default sink" "pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q cap" \
    "$work/wireplumber.log" || return 1
  if [ "$with_pulse" == pulse ]; then
    pipewire-pulse >"$work/pipewire-pulse.log" 2>&1 &
    pipewire_pulse_pid=$!
    # Not a client before its socket is there: libpulse makes the runtime's pulse folder
    # itself, and pipewire-pulse, making it at the same moment, was seen to give up.
    wait_for "pipewire-pulse" "[ -S '$XDG_RUNTIME_DIR/pulse/native' ] && pactl info" "$work/pipewire-pulse.log" ||
      return 1
  fi
}

# wait_for WHAT CONDITION LOG: up to 10 s.
wait_for() {
  local attempt
  for attempt in $(seq 100); do
    eval "$2" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  cat "$3" >&2
  echo "$1 did not come up" >&2
  return 1
}

stop_pipewire_server() {
  local pid attempt
  for pid in $pipewire_pulse_pid $wireplumber_pid $pipewire_pid; do
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $pipewire_pulse_pid $wireplumber_pid $pipewire_pid; do
    for attempt in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  pipewire_pid="" wireplumber_pid="" pipewire_pulse_pid=""
}

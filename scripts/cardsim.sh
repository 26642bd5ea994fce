# The simulated waveform card as port COM1 of a program folder, for the
# scripts that show Lumetra without hardware. Source it from bash.

# card_sim_start BUILD FOLDER [SIM OPTIONS...]
# Starts lw-card-sim on a pseudo-terminal linked as FOLDER/card-line and
# returns once the line is up. The simulator ends with card_sim_stop, and
# also by itself when this shell goes away (its stdin closes).
card_sim_start() {
  local sim="$1/sim/lw-card-sim" link="$2/card-line" line
  shift 2
  coproc CARD_SIM { exec "$sim" --link "$link" --quit-on-stdin-eof "$@"; }
  card_sim_pid=$CARD_SIM_PID
  if ! read -r -t 5 line <&"${CARD_SIM[0]}" || [ -z "$line" ]; then
    echo "the simulated card did not start" >&2
    return 1
  fi
  card_sim_device=$line
}

card_sim_stop() {
  if [ -n "${card_sim_pid:-}" ]; then
    kill "$card_sim_pid" 2>/dev/null || true
    wait "$card_sim_pid" 2>/dev/null || true
    card_sim_pid=
  fi
}

# card_port_configure FOLDER
# COM1 of FOLDER's comports.ini becomes FOLDER/card-line (other lines stay),
# and system.ini gets "COMPORT"/"Port" = 1 unless a port is set there.
card_port_configure() {
  local folder="$1" ports="$1/comports.ini" ini="$1/system.ini"
  local link
  link="$(cd "$folder" && pwd)/card-line"
  {
    if [ -f "$ports" ]; then
      grep -v -i -E '^[[:space:]]*COM1[[:space:]]*=' "$ports" || true
    fi
    echo "COM1=$link"
  } >"$ports.new"
  mv "$ports.new" "$ports"

  [ -f "$ini" ] || : >"$ini"
  awk '
    function section(l) { sub(/\r$/, "", l); return tolower(l) }
    /^[[:space:]]*\[/ { inside = section($0) ~ /^[[:space:]]*\[comport\][[:space:]]*$/ }
    inside && tolower($0) ~ /^[[:space:]]*port[[:space:]]*=[[:space:]]*[^[:space:]\r]/ { set = 1 }
    END { exit !(set) }
  ' "$ini" && return 0
  awk '
    BEGIN { done = 0 }
    {
      line = $0; sub(/\r$/, "", line)
      # An empty "Port=" line gives way to the new one.
      if (inside && tolower(line) ~ /^[[:space:]]*port[[:space:]]*=[[:space:]]*$/) next
      print
      if (!done && tolower(line) ~ /^[[:space:]]*\[comport\][[:space:]]*$/) { print "Port=1"; done = 1; inside = 1 }
      else if (line ~ /^[[:space:]]*\[/) inside = 0
    }
    END { if (!done) { print "[COMPORT]"; print "Port=1" } }
  ' "$ini" >"$ini.new"
  mv "$ini.new" "$ini"
}

# The simulated machine (waveform card, wobble head and laser) for the
# scripts that show Lumetra without hardware; the card is port COM1 of a
# program folder. Source it from bash.

# card_sim_start BUILD FOLDER [SIM OPTIONS...]
# Starts lw-card-sim of BUILD (or $LW_CARD_SIM, the installed one for the
# packaged demo) on a pseudo-terminal linked as FOLDER/card-line and
# returns once the line is up; with --laser-port among the options
# card_sim_laser_port is the laser's port. The simulator ends with
# card_sim_stop, and also by itself when this shell goes away (its stdin
# closes).
card_sim_start() {
  local sim="${LW_CARD_SIM:-$1/sim/lw-card-sim}" link="$2/card-line" line laser=0 a
  shift 2
  for a in "$@"; do [ "$a" = --laser-port ] && laser=1; done
  coproc CARD_SIM { exec "$sim" --link "$link" --quit-on-stdin-eof "$@"; }
  card_sim_pid=$CARD_SIM_PID
  if ! read -r -t 5 line <&"${CARD_SIM[0]}" || [ -z "$line" ]; then
    echo "the simulated card did not start" >&2
    return 1
  fi
  card_sim_device=$line
  card_sim_laser_port=
  if [ "$laser" = 1 ]; then
    if ! read -r -t 5 line <&"${CARD_SIM[0]}" || [ "${line#laser-port }" = "$line" ]; then
      echo "the simulated laser did not start" >&2
      return 1
    fi
    card_sim_laser_port=${line#laser-port }
  fi
}

# card_sim_trigger: one emission of the selected waveform now.
card_sim_trigger() {
  [ -n "${card_sim_pid:-}" ] && kill -USR1 "$card_sim_pid"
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

# ini_set FILE SECTION KEY VALUE [missing]
# Sets KEY of SECTION in the 8-bit INI file FILE (created when absent),
# keeping every other line; with "missing" only a key that is absent or
# empty is set. Names match without regard to case, as the program reads them.
ini_set() {
  local ini="$1" section="$2" key="$3" value="$4" only="${5:-}"
  [ -f "$ini" ] || : >"$ini"
  if [ "$(head -c 2 "$ini" | od -An -tx1 | tr -d ' ')" = fffe ]; then
    echo "$ini is UTF-16: set [$section] $key=$value there yourself" >&2
    return 0
  fi
  awk -v section="$section" -v key="$key" -v value="$value" -v only="$only" '
    function trim(s) { gsub(/^[[:space:]]+|[[:space:]]+$/, "", s); return s }
    BEGIN { s = tolower(section); k = tolower(key); done = 0 }
    {
      line = $0; cr = ""
      if (line ~ /\r$/) { cr = "\r"; sub(/\r$/, "", line) }
      lastcr = cr
      if (line ~ /^[[:space:]]*\[/) {
        if (inside && !done) { print key "=" value cr; done = 1 }
        name = line; sub(/^[[:space:]]*\[/, "", name); sub(/\].*$/, "", name)
        inside = !done && tolower(trim(name)) == s
        print $0
        next
      }
      if (inside && !done && index(line, "=") > 0 && tolower(trim(substr(line, 1, index(line, "=") - 1))) == k) {
        done = 1
        if (only == "missing" && trim(substr(line, index(line, "=") + 1)) != "") { print $0; next }
        print key "=" value cr
        next
      }
      print $0
    }
    END {
      if (!done && inside) print key "=" value lastcr
      else if (!done) { print "[" section "]" lastcr; print key "=" value lastcr }
    }
  ' "$ini" >"$ini.new" && mv "$ini.new" "$ini"
}

# demo_folder_example FOLDER
# A new demo folder's waveform 0 (SPT 20 ms 150 W, WAIT 1200 ms, SPR 1.5 W/ms
# to 0 W, STOP; CW) and its Datas.xml (maximum power 200 W); FOLDER/WaveData
# must exist.
demo_folder_example() {
  local row command one two
  cat >"$1/Datas.xml" <<'EOF'
<Datas>
	<iNewWaveNumber>0</iNewWaveNumber>
	<dMaxPower>200.000000</dMaxPower>
	<iMarkPointShootTime>10</iMarkPointShootTime>
</Datas>
EOF
  {
    echo '<Datas>'
    echo '	<iCommandCountsGroup>4</iCommandCountsGroup>'
    row=0
    while read -r command one two; do
      printf '\t<iNumber%dGroup>%d</iNumber%dGroup>\n' "$row" "$row" "$row"
      printf '\t<strMode%dGroup>NULL</strMode%dGroup>\n' "$row" "$row"
      printf '\t<strCommand%dGroup>%s</strCommand%dGroup>\n' "$row" "$command" "$row"
      printf '\t<dParameterOne%dGroup>%s</dParameterOne%dGroup>\n' "$row" "$one" "$row"
      printf '\t<strCommand1%dGroup />\n' "$row"
      printf '\t<dParameterTwo%dGroup>%s</dParameterTwo%dGroup>\n' "$row" "$two" "$row"
      row=$((row + 1))
    done <<'EOF'
SPT 20.000000 150.000000
WAIT 1200.000000 150.000000
SPR 1.500000 0.000000
STOP 0.000000 0.000000
EOF
    cat <<'EOF'
	<iPulseorLevelGroup>2</iPulseorLevelGroup>
	<iCWorQCWGroup>0</iCWorQCWGroup>
	<iWaveFormNumberGroup>0</iWaveFormNumberGroup>
	<dForeQunecyGroup>10.000000</dForeQunecyGroup>
	<dUpTimeGroup>1.000000</dUpTimeGroup>
	<dStableTimeGroup>1.000000</dStableTimeGroup>
	<dDownTimeGroup>1.000000</dDownTimeGroup>
	<iEnableCwFreqGroup>0</iEnableCwFreqGroup>
	<dCwCycleGroup>0.000000</dCwCycleGroup>
	<dCwDutyGroup>0.000000</dCwDutyGroup>
	<iEnableWobbleGroup>0</iEnableWobbleGroup>
	<iWobbleNoGroup>0</iWobbleNoGroup>
</Datas>
EOF
  } >"$1/WaveData/WaveData_0.xml"
}

#!/usr/bin/env bash
# Installs what is missing, builds Lumetra and the simulated waveform card and
# starts Lumetra on a demo program folder, connected to the simulated card as
# COM1. No hardware is needed.
#
#   scripts/run.sh
#
# The demo folder is build/lumetra-demo (LUMETRA_DEMO_DIR chooses another);
# settings, waveforms and logs are written there. A new folder starts with an
# example in waveform 0 (SPT 10 ms 100 W, WAIT 20 ms, SPR 2 W/ms to 0 W, STOP;
# QCW 10 Hz; maximum power 200 W) that "3-下载波形" sends to the card. The
# simulated card runs while Lumetra runs and keeps what it was sent in
# card-dump/ of the demo folder (slotN.hex per waveform N).
#
# Without a display ($DISPLAY empty) Lumetra runs on a virtual X server
# (Xvfb); the script prints how to look at it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target lumetra lw-card-sim -j"$(nproc)"
. scripts/cardsim.sh
. scripts/virtualdisplay.sh

demo=${LUMETRA_DEMO_DIR:-$build/lumetra-demo}
new_folder=0
[ -e "$demo/Datas.xml" ] || [ -e "$demo/WaveData/WaveData_0.xml" ] || new_folder=1
mkdir -p "$demo/language" "$demo/WaveData"
cp lumetra/language/*.ini "$demo/language/"

if [ "$new_folder" = 1 ]; then
  cat >"$demo/Datas.xml" <<'EOF'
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
SPT 10.000000 100.000000
WAIT 20.000000 100.000000
SPR 2.000000 0.000000
STOP 0.000000 0.000000
EOF
    cat <<'EOF'
	<iPulseorLevelGroup>2</iPulseorLevelGroup>
	<iCWorQCWGroup>1</iCWorQCWGroup>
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
  } >"$demo/WaveData/WaveData_0.xml"
  echo "run: new demo folder with an example in waveform 0"
fi

card_port_configure "$demo"
program="$build/lumetra/ui/lumetra"
echo "run: program folder $demo"

cleanup() {
  card_sim_stop
  virtual_display_stop
}
trap cleanup EXIT

card_sim_start "$build" "$demo" --dump-dir "$demo/card-dump"
echo "run: simulated waveform card on $card_sim_device (COM1 = $demo/card-line)"

virtual_display_start 1280x800x24 Lumetra scripts/screenshot.sh run
"$program" --dir "$demo"

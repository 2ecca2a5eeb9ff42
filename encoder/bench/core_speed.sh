#!/usr/bin/env bash
# Speed of a lossy-only 5.1/48/24 encode at 1509.75 kbit/s (BD) through encserver and the encode
# operation, on the optimised build: makes SECONDS of the main job's 5.1 programme with sox,
# encodes it, prints the job's process time as a multiple of real time and streamverify's verdict.
# Starts encserver on port 4444: run it under the port's lock,
#   flock /tmp/port4444.lock bash encoder/bench/core_speed.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
work=$(mktemp -d /tmp/core_speed_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
bash scripts/make-51-input.sh "$work/in" "$seconds" >/dev/null
cat > "$work/lossy51.cfg" <<'CFG'
BEGIN CHSETOBJ main
 CHANNEL L KTL_CHCFG_LEFT
 CHANNEL R KTL_CHCFG_RIGHT
 CHANNEL C KTL_CHCFG_CENTER
 CHANNEL LFE KTL_CHCFG_LFE_1
 CHANNEL Ls KTL_CHCFG_SRRD_LEFT
 CHANNEL Rs KTL_CHCFG_SRRD_RIGHT
 BITWIDTH = 24
 SAMPLERATE = 48000
 BEGIN LOSSY
  BITRATE = 1509750
 END LOSSY
END CHSETOBJ
BEGIN PACKAGE
 main
 MEDIA_TYPE = BD
END PACKAGE
CFG
inputs=""
for ch in L R C LFE Ls Rs; do inputs+="\"$work/in/$ch.wav\" "; done
build/release/jobserver/encserver > "$work/encserver.log" 2>&1 &
server=$!
python3 scripts/encclient.py "${inputs}-f\"$work/lossy51.cfg\" -s24 -o\"$work/out/Core51\"" 600 | tail -n 2
wait "$server" || true
time=$(cat "$work/out/Core51.ktlhd_log.txt" "$work/encserver.log" | grep -o "process time: [0-9:.]*" | head -n 1 | awk '{print $3}')
awk -v t="$time" -v s="$seconds" 'BEGIN { split(t, p, ":"); x = p[1] * 3600 + p[2] * 60 + p[3];
    printf "5.1/48/24 core at 1509.75 kbit/s: %s s of audio in %.2f s, %.1f x real time\n", s, x, s / x }'
ls -l "$work/out/Core51.ktlhd" | awk '{print "stream bytes:", $5}'
build/release/streamverify/streamverify "$work/out/Core51.ktlhd" | tail -n 1

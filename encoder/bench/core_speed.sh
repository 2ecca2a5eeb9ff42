#!/usr/bin/env bash
# Speed of lossy-only encodes at 1509.75 kbit/s (BD) through encserver and the encode operation,
# on the optimised build: makes SECONDS of the main job's 5.1 programme with sox (and a centre
# surround, the mix of the two surrounds), encodes the 5.1 core and a matrix 6.1 ES encode with
# the ES phase shift, and prints each job's process time as a multiple of real time, its time
# per channel and streamverify's verdict.
# Starts encserver on port 4444: run it under the port's lock,
#   flock /tmp/port4444.lock bash encoder/bench/core_speed.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-60}
work=$(mktemp -d /tmp/core_speed_XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in" "$work/out"
bash scripts/make-51-input.sh "$work/in" "$seconds" >/dev/null
sox -m "$work/in/Ls.wav" "$work/in/Rs.wav" "$work/in/Cs.wav"

# config NAME CHANNELS LOSSY-LINES: the one-set configuration of the named channels.
config() {
  local name=$1 channels=$2 lossy=$3
  {
    echo "BEGIN CHSETOBJ main"
    for ch in $channels; do
      case $ch in
        L) echo " CHANNEL L KTL_CHCFG_LEFT" ;;
        R) echo " CHANNEL R KTL_CHCFG_RIGHT" ;;
        C) echo " CHANNEL C KTL_CHCFG_CENTER" ;;
        LFE) echo " CHANNEL LFE KTL_CHCFG_LFE_1" ;;
        Ls) echo " CHANNEL Ls KTL_CHCFG_SRRD_LEFT" ;;
        Rs) echo " CHANNEL Rs KTL_CHCFG_SRRD_RIGHT" ;;
        Cs) echo " CHANNEL Cs KTL_CHCFG_SRRD_CENTER" ;;
      esac
    done
    printf ' BITWIDTH = 24\n SAMPLERATE = 48000\n BEGIN LOSSY\n  BITRATE = 1509750\n%s END LOSSY\nEND CHSETOBJ\n' "$lossy"
    printf 'BEGIN PACKAGE\n main\n MEDIA_TYPE = BD\nEND PACKAGE\n'
  } > "$work/$name.cfg"
}

# encode NAME CHANNELS LABEL: one encode through a fresh server, then its figures.
encode() {
  local name=$1 channels=$2 label=$3 inputs="" n=0
  for ch in $channels; do inputs+="\"$work/in/$ch.wav\" "; n=$((n + 1)); done
  build/release/jobserver/encserver > "$work/$name.server.log" 2>&1 &
  local server=$!
  python3 scripts/encclient.py "${inputs}-f\"$work/$name.cfg\" -s24 -o\"$work/out/$name\"" 600 | tail -n 2
  wait "$server" || true
  local time
  time=$(cat "$work/out/$name.ktlhd_log.txt" "$work/$name.server.log" | grep -o "process time: [0-9:.]*" | head -n 1 | awk '{print $3}')
  awk -v t="$time" -v s="$seconds" -v n="$n" -v l="$label" 'BEGIN { split(t, p, ":"); x = p[1] * 3600 + p[2] * 60 + p[3];
      printf "%s: %s s of audio in %.2f s, %.1f x real time, %.3f s per channel\n", l, s, x, s / x, x / n }'
  ls -l "$work/out/$name.ktlhd" | awk '{print "stream bytes:", $5}'
  build/release/streamverify/streamverify "$work/out/$name.ktlhd" | tail -n 1
}

config Core51 "L R C LFE Ls Rs" ""
encode Core51 "L R C LFE Ls Rs" "5.1/48/24 core at 1509.75 kbit/s"
config Matrix61 "L R C LFE Ls Rs Cs" "  ES_PHASE_SHIFT
"
encode Matrix61 "L R C LFE Ls Rs Cs" "matrix 6.1 ES with phase shift at 1509.75 kbit/s"

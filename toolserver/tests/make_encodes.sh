#!/usr/bin/env bash
# Makes the encodes the tool tests read, once per build: lossless encodes of test programmes
# made with sox, each driven through encserver over its socket (scripts/encclient.py).
#   make_encodes.sh ENCSERVER OUTDIR
# Encodes (OUTDIR/<name>.ktlhd):
#   grid51  5.1, 48 kHz, 24 bit, 25 fps, start 01:00:00:00 on the REF frame grid, -p report kept
#   off51   the same programme starting 01:00:00:01, one timecode frame (1920 samples) after REF
#   drop44  stereo, 44.1 kHz, 16 bit, 29.97 DROP, start 00:59:59;28
#   nav47   5.1 as grid51 with a navigation entry every 47 frames
#   nonav   5.1 as grid51 without navigation table (interval 0)
#   hi96    stereo, 96 kHz, 24 bit, 25 fps, start 01:00:00:00
#   overA   stereo, 48 kHz, 24 bit, 25 fps, 20 s from 01:00:00:00, REF 01:00:00:00
#   overB   the same programme's seconds 10 to 30 from 01:00:10:00 under the same REF: the two
#           overlap by 10 s and hold the same audio there
#   inside  the same programme's seconds 5 to 8 from 01:00:05:00 under the same REF
# and lossy-only core encodes of the same programmes:
#   core51  5.1, 48 kHz, 24 bit, BD, 1509.75 kbit/s, 25 fps, start 01:00:00:00, dialogue -20
#   corecpt stereo, 48 kHz, 16 bit, DVD-Video, 754.5 kbit/s, dialogue -27: a raw core stream
#   cap96   5.1, 96 kHz, 24 bit, BD, 3018 kbit/s, 25 fps, start 01:00:00:00: a core capped at
#           2012 bytes in each frame, its 96 kHz extension in the extension substream
# Runs whole or not at all: a finished set is marked with OUTDIR/done and kept while encserver
# and this script are older than it.
set -euo pipefail
server=$1
out=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ -f "$out/done" ] && [ "$out/done" -nt "$server" ] && [ "$out/done" -nt "$0" ]; then exit 0; fi
rm -rf "$out"
mkdir -p "$out/in51" "$out/in2"
bash "$repo/scripts/make-51-input.sh" "$out/in51" 3 >/dev/null
sox -R -n -r 44100 -b 16 -c 2 "$out/in2/st.wav" synth 3 pluck 220 pluck 330 gain -6
sox -R -n -r 96000 -b 24 -c 2 "$out/in2/hi.wav" synth 3 pluck 220 pluck 330 gain -6
sox -R -n -r 48000 -b 24 -c 2 "$out/in2/long.wav" synth 30 pluck 220 pluck 330 tremolo 3 40 gain -6
sox -R "$out/in2/long.wav" "$out/in2/a.wav" trim 0 20
sox -R "$out/in2/long.wav" "$out/in2/b.wav" trim 10 20
sox -R "$out/in2/long.wav" "$out/in2/c.wav" trim 5 3
sox -R -n -r 48000 -b 16 -c 2 "$out/in2/st48.wav" synth 3 pluck 220 pluck 330 gain -6
mkdir -p "$out/in96"
for ch in L R C LFE Ls Rs; do sox -R "$out/in51/$ch.wav" "$out/in96/$ch.wav" trim 0 1 rate 96000; done

config() {  # name channels(tag:cfg ...) bits rate tcrate start ref navline
  local name=$1 chans=$2 bits=$3 rate=$4 tcrate=$5 start=$6 ref=$7 nav=$8
  {
    echo "BEGIN CHSETOBJ main"
    for c in $chans; do echo "    CHANNEL ${c%%:*} ${c#*:}"; done
    echo "    BITWIDTH = $bits"
    echo "    SAMPLERATE = $rate"
    echo "    BEGIN LOSSLESS"
    [ -n "$nav" ] && echo "        $nav"
    echo "    END LOSSLESS"
    echo "END CHSETOBJ"
    echo "BEGIN PACKAGE"
    echo "    main"
    echo "    MEDIA_TYPE = BD"
    echo "    TIMECODE RATE = $tcrate"
    echo "    TIMECODE START = $start"
    echo "    TIMECODE REF = $ref"
    echo "END PACKAGE"
    echo "BEGIN FILEINFO"
    echo "Title: tool fixture $name"
    echo "END FILEINFO"
  } > "$out/$name.cfg"
}

six="L:KTL_CHCFG_LEFT R:KTL_CHCFG_RIGHT C:KTL_CHCFG_CENTER LFE:KTL_CHCFG_LFE_1 Ls:KTL_CHCFG_SRRD_LEFT Rs:KTL_CHCFG_SRRD_RIGHT"
config grid51 "$six" 24 48000 25 01:00:00:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"
config off51 "$six" 24 48000 25 01:00:00:01 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"
config drop44 "L:KTL_CHCFG_LEFT R:KTL_CHCFG_RIGHT" 16 44100 "29.97 DROP" "00:59:59;28" "00:59:59;28" "NAV_TABLE_FRAME_INTERVAL = 1"
config nav47 "$six" 24 48000 25 01:00:00:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 47"
config nonav "$six" 24 48000 25 01:00:00:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 0"
two="L:KTL_CHCFG_LEFT R:KTL_CHCFG_RIGHT"
config hi96 "$two" 24 96000 25 01:00:00:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"
config overA "$two" 24 48000 25 01:00:00:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"
config overB "$two" 24 48000 25 01:00:10:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"
config inside "$two" 24 48000 25 01:00:05:00 01:00:00:00 "NAV_TABLE_FRAME_INTERVAL = 1"

lossy() {  # name channels(tag:cfg ...) bits bitrate media dialogue [tcrate start [rate]]
  local name=$1 chans=$2 bits=$3 bitrate=$4 media=$5 dialogue=$6 tcrate=${7:-} start=${8:-} rate=${9:-48000}
  {
    echo "BEGIN CHSETOBJ main"
    for c in $chans; do echo "    CHANNEL ${c%%:*} ${c#*:}"; done
    echo "    BITWIDTH = $bits"
    echo "    SAMPLERATE = $rate"
    echo "    BEGIN LOSSY"
    echo "        BITRATE = $bitrate"
    echo "    END LOSSY"
    echo "END CHSETOBJ"
    echo "BEGIN PACKAGE"
    echo "    main"
    echo "    MEDIA_TYPE = $media"
    echo "    DIALOGNORM = $dialogue"
    if [ -n "$tcrate" ]; then
      echo "    TIMECODE RATE = $tcrate"
      echo "    TIMECODE START = $start"
      echo "    TIMECODE REF = $start"
    fi
    echo "END PACKAGE"
    echo "BEGIN FILEINFO"
    echo "Title: tool fixture $name"
    echo "END FILEINFO"
  } > "$out/$name.cfg"
}
lossy core51 "$six" 24 1509750 BD -20 25 01:00:00:00
lossy corecpt "$two" 16 754500 DVDVideo -27
lossy cap96 "$six" 24 3018000 BD -20 25 01:00:00:00 96000

inputs51=""
inputs96=""
for ch in L R C LFE Ls Rs; do
  inputs51+="\"$out/in51/$ch.wav\" "
  inputs96+="\"$out/in96/$ch.wav\" "
done

encode() {  # name smpte-rate inputs extra
  local name=$1 smpte=$2 inputs=$3 extra=${4:-}
  local attempt status pid ext=${5:-.ktlhd}
  # A port still held by a server of another user is waited for, a few times.
  for attempt in 1 2 3 4 5 6; do
    "$server" -s"$out/replay.sh" > "$out/$name.server.txt" 2>&1 &
    pid=$!
    status=0
    python3 "$repo/scripts/encclient.py" "${inputs}-f\"$out/$name.cfg\" -s$smpte -o\"$out/$name\" $extra" 600 \
      > "$out/$name.events.txt" 2>&1 || status=$?
    # The server stops on the client's X; one that is still running a minute later is ended.
    for _ in $(seq 60); do kill -0 "$pid" 2>/dev/null || break; sleep 1; done
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
    if [ "$status" -eq 0 ] && [ -f "$out/$name$ext" ]; then return 0; fi
    grep -q "socket server failed to start" "$out/$name.server.txt" || break
    sleep 5
  done
  echo "encode $name failed" >&2
  cat "$out/$name.events.txt" "$out/$name.server.txt" >&2
  exit 1
}

encode grid51 25 "$inputs51" "-t01:00:00:00 -w01:00:03:00 -p\"$out/grid51.ktlpbr\""
encode off51 25 "$inputs51"
encode drop44 29.97 "\"$out/in2/st.wav\" "
encode nav47 25 "$inputs51"
encode nonav 25 "$inputs51"
encode hi96 25 "\"$out/in2/hi.wav\" "
encode overA 25 "\"$out/in2/a.wav\" "
encode overB 25 "\"$out/in2/b.wav\" "
encode inside 25 "\"$out/in2/c.wav\" "
encode core51 25 "$inputs51"
encode corecpt 25 "\"$out/in2/st48.wav\" " "" .cpt
encode cap96 25 "$inputs96"
touch "$out/done"

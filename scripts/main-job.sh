#!/usr/bin/env bash
# The system's main job on a fresh machine: install what is missing, build the optimised
# programs, then start encserver and drive one encode of a generated 5.1 sample through it
# over the job-server protocol (command and event connections on port 4444).
# The encoded file is then verified with streamverify, whose verdict ends the output.
# Exits with 0 only when the encode completed and the stream passes verification.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release

work=$(pwd)/build/mainjob
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
# Six mono 24-bit 48 kHz channels, ten seconds of tones at different pitches.
freqs=(440 554 659 55 880 1109)
names=(L R C LFE Ls Rs)
inputs=""
for i in "${!names[@]}"; do
  f="$work/in/${names[$i]}.wav"
  sox -n -r 48000 -b 24 -c 1 "$f" synth 10 sine "${freqs[$i]}" gain -12
  inputs+="\"$f\" "
done
cp encconfig/tests/data/bd_51_lossless_core.cfg "$work/main51.cfg"

command="${inputs}-f\"$work/main51.cfg\" -s23.976 -o\"$work/out/Feature\""
build/release/jobserver/encserver -s"$work/replay.sh" > "$work/encserver.log" 2>&1 &
server=$!
status=0
python3 scripts/encclient.py "$command" 600 || status=$?
wait "$server" || true
echo "--- encserver output ---"
cat "$work/encserver.log"
if [ -f "$work/out/Feature.ktlhd_log.txt" ]; then
  echo "--- encode log ---"
  cat "$work/out/Feature.ktlhd_log.txt"
fi
if [ "$status" -eq 0 ]; then
  echo "encode completed: $work/out/Feature.ktlhd"
else
  echo "encode did not complete" >&2
fi
if [ -f "$work/out/Feature.ktlhd" ]; then
  echo "--- streamverify ---"
  build/release/streamverify/streamverify "$work/out/Feature.ktlhd" || status=$?
else
  echo "streamverify not run: no encoded file $work/out/Feature.ktlhd" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

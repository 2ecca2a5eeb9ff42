#!/usr/bin/env bash
# The system's main job on a fresh machine: install what is missing, build the optimised
# programs, make a realistic 5.1 programme (48 kHz, 24 bit, eight seconds), start encserver and
# drive one lossless encode of it through the job-server protocol (command and event
# connections on port 4444). It shows the events, the encoded file with its size against the
# input, the encode log, and ends with streamverify's verdict on the file.
# Exits with 0 only when the encode completed and the stream passes verification.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Only the two programs the job runs: no tests, no benchmarks.
bash scripts/build.sh release encserver streamverify

work=$(pwd)/build/mainjob
rm -rf "$work"
mkdir -p "$work/in" "$work/out"
bash scripts/make-51-input.sh "$work/in" 8
inputs=""
for ch in L R C LFE Ls Rs; do inputs+="\"$work/in/$ch.wav\" "; done
cp scripts/main-job-51.cfg "$work/main51.cfg"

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
out="$work/out/Feature.ktlhd"
if [ "$status" -eq 0 ] && [ -f "$out" ]; then
  insize=$(cat "$work"/in/*.wav | wc -c)
  outsize=$(wc -c < "$out")
  echo "--- encoded file ---"
  ls -l "$out"
  echo "input: $insize bytes in six WAV files; output: $outsize bytes" \
       "($(awk -v o="$outsize" -v i="$insize" 'BEGIN{printf "%.1f", 100*o/i}') % of the input)"
  echo "--- streamverify ---"
  build/release/streamverify/streamverify "$out" || status=$?
else
  echo "encode did not complete; no file to verify" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"

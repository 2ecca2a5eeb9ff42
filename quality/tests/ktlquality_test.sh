#!/usr/bin/env bash
# ktlquality on WAV files sox makes: a stereo reference and a copy 10 ms (480 samples) later with
# a tone 40 dB under the first channel's; the delay is found, the SNR read; a missing file fails.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sox -D -V1 -n -r 48000 -b 24 -c 2 "$dir/ref.wav" synth 2 sine 1000 sine 440 vol 0.5
sox -D -V1 -n -r 48000 -b 24 -c 2 "$dir/hum.wav" synth 2 sine 5000 sine 5000 vol 0.005
sox -D -V1 -m -v 1 "$dir/ref.wav" -v 1 "$dir/hum.wav" "$dir/sum.wav"
sox -D -V1 "$dir/sum.wav" "$dir/test.wav" pad 0.01 0
out=$("$tool" "$dir/ref.wav" "$dir/test.wav")
echo "$out"
# Channel 0: delay 480, SNR 40 dB (0.5 against 0.005).
echo "$out" | awk '$1 == "0" { d = $2; s = $3 } END { exit !(d == 480 && s > 39.5 && s < 40.5) }'
if "$tool" "$dir/ref.wav" "$dir/missing.wav" 2>/dev/null; then
  echo "a missing file was not refused"; exit 1
fi
echo "ktlquality: known delay and SNR"

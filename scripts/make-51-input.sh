#!/usr/bin/env bash
# Writes a realistic 5.1 programme as six mono 24-bit 48 kHz WAV files (L R C LFE Ls Rs) into
# the folder given, SECONDS long (default 8): plucked chords changing every two seconds on the
# fronts, a gliding voice-like centre with a syllable envelope, a bass line on the LFE, and
# filtered noise beds with slow swells on the surrounds. Made with sox in repeatable mode, so
# the same command gives the same files.
set -euo pipefail
out=$1
secs=${2:-8}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
gen() { sox -R -n -r 48000 -b 24 "$@"; }

# A chord of plucked strings (frequencies in Hz) lasting two seconds, mixed to mono.
chord() {
  local file=$1; shift
  local tones=()
  for f in "$@"; do tones+=(pluck "$f"); done
  gen -c $# "$tmp/c.wav" synth 2 "${tones[@]}"
  sox "$tmp/c.wav" -c 1 "$file" remix - gain -3
}
front() {
  local side=$1 shift_=$2 parts=()
  local chords=("130.81 164.81 196.00 261.63" "110.00 130.81 164.81 220.00"
                "87.31 110.00 130.81 174.61" "98.00 123.47 146.83 196.00")
  local n=$(( (secs + 1) / 2 ))
  for ((i = 0; i < n; i++)); do
    # The right channel plays the chord an octave up, shifted by one chord.
    local k=$(( (i + shift_) % 4 ))
    local freqs=()
    for f in ${chords[$k]}; do freqs+=("$(awk -v f="$f" -v m="$side" 'BEGIN{print f*m}')"); done
    chord "$tmp/$side-$i.wav" "${freqs[@]}"
    parts+=("$tmp/$side-$i.wav")
  done
  sox "${parts[@]}" "$tmp/front-$side.wav"
}
front 1 0
front 2 1
sox "$tmp/front-1.wav" "$out/L.wav" trim 0 "$secs" fade q 0.02 "$secs" 0.5
sox "$tmp/front-2.wav" "$out/R.wav" trim 0 "$secs" fade q 0.02 "$secs" 0.5 gain -2
# Centre: two gliding partials with a 4 Hz syllable envelope and a little breath noise.
gen -c 3 "$tmp/v.wav" synth "$secs" sine 180-240 sine 360-480 pinknoise
sox "$tmp/v.wav" -c 1 "$out/C.wav" remix 1v0.6,2v0.3,3v0.03 tremolo 4 70 lowpass 4000 \
  fade h 0.3 "$secs" 0.5 gain -6
# LFE: a bass line under 120 Hz.
gen -c 2 "$tmp/b.wav" synth "$secs" sine 41.2 sine 55 tremolo 0.5 60
sox "$tmp/b.wav" -c 1 "$out/LFE.wav" remix - lowpass 120 fade q 0.1 "$secs" 1 gain -8
# Surrounds: noise beds with slow swells, different on each side.
gen -c 1 "$out/Ls.wav" synth "$secs" pinknoise highpass 200 tremolo 0.25 80 gain -20
gen -c 1 "$out/Rs.wav" synth "$secs" brownnoise highpass 100 tremolo 0.3 80 gain -18

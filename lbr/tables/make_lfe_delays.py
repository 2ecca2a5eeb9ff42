#!/usr/bin/env python3
"""Prints the LFE delay column of lbr/LBRENC_LfeAdpcm.cpp (kRateChoices): per coefficient set, the
filters' share of the input samples by which the encoder reads the LFE ahead of the frame so that
the decoded LFE lines up with the other channels.

Run from the repository root:  python3 lbr/tables/make_lfe_delays.py

The LFE passes the encoder's tenth-order low-pass (lbr/LBRENC_LfeTables.cpp), is decimated by D
and ADPCM coded, then up-sampled by zero stuffing through the decoder's sixth-order low-pass
(lbr/LbrDecLfe.cpp) at the same rate. Both are minimum-phase IIR filters, so the path has no
single delay: the LFE is aligned over the middle of its band, as the lag that best fits equal
tones at 37, 50 and 63 Hz through both filters (each tone delayed by the filters' summed phase
delay, -phase(f) / (2 pi f / fs), the phase unwrapped from 0 Hz). The encoder subtracts D - 1 at
set-up: a decimated sample is the filter output at the last of its D inputs, and the decoder puts
it out at the first of its D outputs.

The table holds, for the 24000, 44100, 48000 and 96000 sets, the lag measured through the encoder
and decoder (lbr/tests/lbrenc_roundtrip_test.cpp, LfeKeepsTheMainChannelsTiming: the measured
early lag added to the delay then in use), which the ADPCM's tracking moves by 0 to 4 samples
from the computed one printed here; the other sets take the computed lag.
"""
import cmath
import math
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def numbers(text):
    return [float(x.strip().rstrip('f')) for x in text.split(',') if x.strip()]


def encoder_sets():
    src = open(os.path.join(ROOT, 'lbr', 'LBRENC_LfeTables.cpp')).read()
    return {int(m.group(1)): numbers(m.group(2))
            for m in re.finditer(r'Coefs_(\d+)\[21\] = \{([^}]*)\}', src)}


def decoder_sets():
    src = open(os.path.join(ROOT, 'lbr', 'LbrDecLfe.cpp')).read()
    rates = [int(x) for x in re.search(r'FilterRates\[[^\]]*\] = \{([^}]*)\}', src).group(1).split(',')]
    body = src.split('LFE_IIR_Coefs[kLbrDecLfeFilterRates][16] = {')[1].split('};')[0]
    return dict(zip(rates, [numbers(row) for row in re.findall(r'\{([^}]*)\}', body)]))


def encoder_response(c, w):
    z = cmath.exp(-1j * w)
    h = c[0]
    for s in range(5):
        b1, b2, a1, a2 = c[1 + 4 * s:5 + 4 * s]
        h *= (1 + b1 * z + b2 * z * z) / (1 + a1 * z + a2 * z * z)
    return h


def decoder_response(c, w):
    z = cmath.exp(-1j * w)
    h = 1
    for s in range(3):
        c0, c1, c2, c3 = c[4 * s:4 * s + 4]
        h *= c0 * (1 + c1 * z + z * z) / (1 + c2 * z + c3 * z * z)
    return h


def phase_delay(response, c, w, steps=4000):
    """-phase / w, the phase unwrapped along 0 .. w."""
    total, previous = 0.0, cmath.phase(response(c, w * 1e-6))
    for k in range(1, steps + 1):
        p = cmath.phase(response(c, w * k / steps))
        d = p - previous
        d -= 2 * math.pi * round(d / (2 * math.pi))
        total, previous = total + d, p
    return -total / w


def best_lag(rate, delays, tones):
    """The lag (0.1-sample steps) that best fits equal tones delayed by `delays`."""
    best = None
    for tenth in range(int((min(delays) - 50) * 10), int((max(delays) + 50) * 10)):
        lag = tenth / 10.0
        fit = sum(math.cos(2 * math.pi * f / rate * (lag - d)) for f, d in zip(tones, delays))
        if best is None or fit > best[0]:
            best = (fit, lag)
    return best[1]


def main():
    enc, dec = encoder_sets(), decoder_sets()
    tones = [37.0, 50.0, 63.0]
    for rate in sorted(enc):
        delays = []
        for f in tones:
            w = 2 * math.pi * f / rate
            delays.append(phase_delay(encoder_response, enc[rate], w) + phase_delay(decoder_response, dec[rate], w))
        lag = best_lag(rate, delays, tones)
        print('%6d %5d   (%.1f)' % (rate, round(lag), lag))


if __name__ == '__main__':
    sys.dont_write_bytecode = True
    main()

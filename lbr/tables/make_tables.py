#!/usr/bin/env python3
"""Writes lbr/LbrTables.cpp, the shared tables of the low-bit-rate codec, from their lists and rules.

Run from the repository root:  python3 lbr/tables/make_tables.py > lbr/LbrTables.cpp

Single-precision values are computed in double precision and rounded to the nearest float, except
where a listed value is kept as given (entry 2 of the x-law pair, the decoder window's first ten
values). Windows follow w[n] = sqrt(H((n + 0.5) / N)) with H the normalised integral of sin^5:
H(x) = 1/2 - (15/16) c + (5/8) c^3 - (3/16) c^5, c = cos(pi x). The decoder's long window is
evaluated in that form; the encoder's is evaluated in the cancellation-free form H = a3 u^3 +
a4 u^4 + a5 u^5, u = sin^2(pi x / 2) (the same polynomial with c = 1 - 2u), which keeps the
smallest values exact; its first value is kept as listed, 1.1406e-8 (the rule gives 1.14145e-8).

Tone synthesis coefficients (lbr_SynthCoefficientsMDCT, 32 rows of 11): a tone is added to a
synthesis block as 11 MDCT lines u - 5 .. u + 5, each the row's value times one term of the
pattern -s, c, s, -c, ... (c = cos psi, s = -sin psi, psi the tone's synthesis phase). Row r is
measured: a steady unit cosine at u + r/32 lines (u = 64 of 128 lines, far from both ends) is
windowed by the synthesis window (sqrt H((i + 0.5) / 128), rising then falling, 256 samples) and
transformed by the MDCT with scale 1/sqrt(256) in double precision, at eight phases; psi is the
synthesis phase of such a block, -(Theta - (3 pi / 2)(u - 4.5)) - pi/2 with Theta the cosine's
phase at the block centre (which advances by the synthesis step from block to block); each value
is the least-squares ratio of the line to its pattern term. Row 0 is stored as listed.
"""
import math
import struct
import sys
from fractions import Fraction


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def ftext(x):
    v = f32(x)
    if v == 0:
        return "0.0f"
    s = "%.9g" % v
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


def H_cos(x):
    c = math.cos(math.pi * x)
    return 0.5 - (15.0 / 16.0) * c + (5.0 / 8.0) * c ** 3 - (3.0 / 16.0) * c ** 5


def u_coefficients():
    """Coefficients of H in u = sin^2(pi x / 2), from c = 1 - 2u, in exact arithmetic."""
    poly = {0: Fraction(1, 2)}
    for coeff, power in ((Fraction(-15, 16), 1), (Fraction(5, 8), 3), (Fraction(-3, 16), 5)):
        # (1 - 2u)^power
        for k in range(power + 1):
            term = coeff * math.comb(power, k) * (-2) ** k
            poly[k] = poly.get(k, 0) + term
    assert poly[0] == 0 and poly[1] == 0 and poly[2] == 0
    return [float(poly[k]) for k in (3, 4, 5)]


def H_u(x):
    a3, a4, a5 = u_coefficients()
    u = math.sin(math.pi * x / 2) ** 2
    return u ** 3 * (a3 + u * (a4 + u * a5))


def window(N, H):
    return [math.sqrt(H((n + 0.5) / N)) for n in range(N)]


# Listed values of the decoder's long window, kept as given.
DECODER_LONG_HEAD = [0.0, 9.160636e-8, 4.2280405e-7, 1.1600014e-6, 2.4652973e-6, 4.5008615e-6,
                     7.428824e-6, 1.1411221e-5, 1.6609963e-5, 2.3186856e-5]
ENCODER_LONG_FIRST = 1.1406e-8
SYNTH_ROW0 = [-0.0117875, 0.0428124, 0.467117, 0.463449, -3.94525, 3.94525, -0.463449, -0.467117,
              -0.0428124, 0.0117875, -0.00299083]
SHORT_WINDOW = [0.022810893, 0.41799772, 0.9084481, 0.99973983]

GRID1_CENTRES = [0, 1, 2, 3, 4, 6, 9, 13, 18, 24, 31, 43, 63, 95, 127]
GRID1_TO_LOWRES = [0, 1, 2, 3, 4, 6, 7, 10, 14, 19, 26, 32, 44, 64, 96]
GRID2_FIRST = [4, 10, 18, 32, 64]
GRID2_WIDTH = [6, 8, 14, 32, 64]

STEP16 = [7, 8, 9, 9, 10, 11, 13, 14, 15, 17, 19, 20, 22, 25, 27, 30, 33, 36, 40, 44, 48, 53, 58, 64, 70,
          77, 85, 94, 103, 113, 124, 137, 151, 166, 182, 200, 221, 243, 267, 293, 323, 355, 391, 430, 473,
          520, 572, 629, 692, 761, 837, 921, 1013, 1115, 1226, 1349, 1483, 1632, 1795, 1975, 2172, 2389,
          2628, 2891, 3180, 3498, 3848, 4233, 4656, 5121, 5633, 6197, 6817, 7498, 8248, 9073, 9980, 10978,
          12076, 13283, 14612, 16073, 17680, 19448, 21393, 23532, 25886, 28474, 31322, 34454, 37899, 41689,
          45858, 50444, 55488, 61037, 67141, 73855, 81240, 89365, 98301]
STEP24 = [30, 33, 37, 40, 44, 49, 54, 59, 65, 71, 79, 86, 95, 105, 115, 127, 139, 153, 169, 185, 204, 224,
          247, 271, 299, 328, 361, 397, 437, 481, 529, 582, 640, 704, 774, 852, 937, 1031, 1134, 1247, 1372,
          1509, 1660, 1826, 2009, 2210, 2431, 2674, 2941, 3235, 3559, 3915, 4306, 4737, 5210, 5731, 6304,
          6935, 7628, 8391, 9230, 10153, 11169, 12286, 13514, 14866, 16352, 17987, 19786, 21765, 23941,
          26335, 28969, 31866, 35052, 38557, 42413, 46655, 51320, 56452, 62097, 68307, 75138, 82651, 90916,
          100008, 110009, 121010, 133111, 146422, 161064, 177171, 194888, 214376, 235814, 259395, 285335,
          313868, 345255, 379781, 417759, 459535, 505488, 556037, 611641, 672805, 740085, 814094, 895503,
          985053, 1083559, 1191915, 1311106, 1442217, 1586438, 1745082, 1919591, 2111550, 2322705, 2554975,
          2810473, 3091520, 3400672, 3740739, 4114813, 4526294, 4978924, 5476816, 6024497, 6626947, 7289642,
          8018606, 8820467, 9702513, 10672765, 11740041, 12914045, 14205450, 15625995, 17188594, 18907454,
          20798200, 22878019, 25165819]
INDEX16 = [-4, -3, -2, -1, 2, 4, 6, 8]
INDEX24 = [-8, -8, -7, -7, -6, -6, -5, -5, -4, -4, -3, -3, -2, -2, -1, -1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
           7, 7, 8, 8]


def grid1_shapes():
    shapes = []
    for b, centre in enumerate(GRID1_CENTRES):
        row = [0] * 128
        if b <= 3:
            row[centre] = 128
        elif b == 4:
            row[4] = row[5] = 128
        else:
            row[centre] = 128
            if b >= 6:
                lo = GRID1_CENTRES[b - 1]
                for j in range(lo, centre):
                    row[j] = math.floor(128 * (j - lo) / (centre - lo) + 0.5)
            if b <= 13:
                hi = GRID1_CENTRES[b + 1]
                for j in range(centre + 1, hi + 1):
                    row[j] = math.floor(128 * (hi - j) / (hi - centre) + 0.5)
        shapes.append(row)
    return shapes


def largest_band_at_or_below(j, last):
    return max(b for b in range(last + 1) if GRID1_CENTRES[b] <= j)


def grid2_group(j):
    for g in range(4, -1, -1):
        if j >= GRID2_FIRST[g]:
            return g
    return 0


def xlaw():
    levels = [1.0 / 2048, 3.0 / 2048] + [2.0 ** ((k - 19.5) / 2) for k in range(2, 56)]
    linear = [f32(v) for v in levels]
    reciprocal = [f32(1.0 / v) for v in levels]
    # Entry 2 of each is kept as listed: one unit in the last place off the correctly rounded value.
    linear[2] = f32(0.0023226703)
    reciprocal[2] = f32(430.53894)
    return linear + [0.0] * 8, reciprocal


def synth_coefficients():
    N, lines, u = 256, 128, 64
    half = [math.sqrt(H_cos((i + 0.5) / lines)) for i in range(lines)]
    w = half + half[::-1]
    rows = []
    for r in range(32):
        omega = math.pi * (u + r / 32.0) / lines
        num = [0.0] * 11
        den = [0.0] * 11
        for p in range(8):
            theta = 2 * math.pi * p / 8 + 0.3
            x = [w[n] * math.cos(omega * n + theta) for n in range(N)]
            centre = theta + omega * (N - 1) / 2
            psi = -(centre - 1.5 * math.pi * (u - 4.5)) - math.pi / 2
            for j in range(11):
                k = u - 5 + j
                X = sum(x[n] * math.cos(2 * math.pi / N * (n + 0.5 + N / 4) * (k + 0.5)) for n in range(N)) / math.sqrt(N)
                term = math.cos(psi + (j - 1) * math.pi / 2)
                num[j] += X * term
                den[j] += term * term
        rows.append([num[j] / den[j] for j in range(11)])
    rows[0] = SYNTH_ROW0
    return rows


def emit_array(out, decl, values, per_line, fmt):
    out.append(decl + " = {")
    for i in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    out.append("};")
    out.append("")


def main():
    out = ["// Generated by lbr/tables/make_tables.py; do not edit. Regenerate from the repository root:",
           "//   python3 lbr/tables/make_tables.py > lbr/LbrTables.cpp",
           '#include "lbr/internal/LbrTables.h"', ""]
    linear, reciprocal = xlaw()
    emit_array(out, "const float lbr_xLawToLinear[64]", linear, 4, ftext)
    emit_array(out, "const float lbrenc_xLawToLinearReciprocal[56]", reciprocal, 4, ftext)
    out.append("const float lbr_SynthCoefficientsMDCT[32][11] = {")
    for row in synth_coefficients():
        out.append("    {" + ", ".join(ftext(v) for v in row) + "},")
    out.append("};")
    out.append("")
    emit_array(out, "const float lbr_Cosine[256]", [math.cos(2 * math.pi * i / 256) for i in range(256)], 4, ftext)
    emit_array(out, "const uint8_t lbr_FrequencyToScalefactor[32]", [0, 1, 2, 2] + [3] * 4 + [4] * 8 + [5] * 16, 16, str)
    emit_array(out, "const uint8_t lbr_BitsForChNum[8]", [0, 1, 2, 2, 3, 3, 3, 3], 8, str)
    out.append("const uint8_t lbr_Grid1Shapes[15][128] = {")
    for row in grid1_shapes():
        out.append("    {")
        for i in range(0, 128, 16):
            out.append("        " + ", ".join(str(v) for v in row[i:i + 16]) + ",")
        out.append("    },")
    out.append("};")
    out.append("")
    emit_array(out, "const uint8_t lbr_Grid1ToLowRes[15]", GRID1_TO_LOWRES, 15, str)
    emit_array(out, "const uint8_t lbr_LowResMapping[128]", [largest_band_at_or_below(j, 13) for j in range(128)], 16, str)
    emit_array(out, "const uint8_t lbr_ScalefactorToGrid1[128]", [largest_band_at_or_below(j, 14) for j in range(128)], 16, str)
    emit_array(out, "const uint8_t lbr_ScalefactorToGrid2[128]", [grid2_group(j) for j in range(128)], 16, str)
    emit_array(out, "const uint8_t lbr_Grid2Mapping[5]", GRID2_FIRST, 5, str)
    emit_array(out, "const uint8_t lbrenc_Grid2Width[5]", GRID2_WIDTH, 5, str)
    profile = zip([1.2, 1.15, 1.08, 1.02, 1.0, 1.0, 1.0], [4, 4, 4, 3, 3, 3, 3])
    emit_array(out, "const LbrEncResidualProfile lbrenc_ResidualProfile[7]",
               ["{%s, %d}" % (ftext(f), t) for f, t in profile], 4, str)
    emit_array(out, "const float lbr_ResidualLevels5[5]", [-0.875, -0.375, 0.0, 0.375, 0.875], 5, ftext)
    emit_array(out, "const float lbr_ResidualLevels8[8]", [-1.0, -0.625, -0.2916667, 0.0, 0.25, 0.5, 0.75, 1.0], 8, ftext)
    emit_array(out, "const float lbr_ResidualLevels16[16]", [(i - 7.5) * 0.175 for i in range(16)], 4, ftext)
    emit_array(out, "const float lbr_lfeadpcm_StepSizeTable16[101]", [v / 32767.0 for v in STEP16], 4, ftext)
    emit_array(out, "const float lbr_lfeadpcm_StepSizeTable24[144]", [v / 8388607.0 for v in STEP24], 4, ftext)
    emit_array(out, "const int8_t lbr_lfeadpcm_StepIndexTable16[8]", INDEX16, 8, str)
    emit_array(out, "const int8_t lbr_lfeadpcm_StepIndexTable24[32]", INDEX24, 16, str)
    long_dec = window(768, H_cos)
    long_dec[:10] = DECODER_LONG_HEAD
    long_dec = [1.0 if n >= 747 else v for n, v in enumerate(long_dec)]
    emit_array(out, "const float lbrdec_LongWin[768]", long_dec, 4, ftext)
    emit_array(out, "const float lbrdec_ShortWin[8]", SHORT_WINDOW + [0.0] * 4, 4, ftext)
    long_enc = window(512, H_u)
    long_enc[0] = ENCODER_LONG_FIRST
    emit_array(out, "const float lbrenc_LongWin[512]", long_enc, 4, ftext)
    emit_array(out, "const float lbrenc_ShortWin[4]", SHORT_WINDOW, 4, ftext)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()

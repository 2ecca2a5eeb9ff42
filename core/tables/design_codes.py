#!/usr/bin/env python3
# Writes core/CoreCodeTables.cpp: every code table of the core frame that the encoder and the
# decoder share (field widths, sample rates by SFREQ, scale adjustments, step sizes, scale factors,
# joint scales, dynamic-range gains, allocation tables, block code initialisers and the Huffman
# books in both the encoder's and the decoder's form).
#
# Run from the core folder:   python3 tables/design_codes.py --counts tables/measured/book_counts.txt > CoreCodeTables.cpp
# (without --counts it writes the parametric books alone)
# Rebuild the designed books from measured symbol counts:
#                             python3 tables/design_codes.py --counts FILE > CoreCodeTables.cpp
# Print each book's average code length against its model's entropy (nothing else is written):
#                             python3 tables/design_codes.py --report [--counts FILE]
# Rebuild each designed set's books by clustering measured coding units (below) on code length:
#                             python3 tables/design_codes.py --lists FILE > CoreCodeTables.cpp
# Judge the books (as built from the other options) on the coding units of a lists file: per set
# the bits the cheapest book of each unit spends against the zeroth-order entropy of the set's
# symbols (nothing else is written):
#                             python3 tables/design_codes.py [--lists FILE] --judge FILE
# Write the clustered books' summed counts as a counts file (what --counts reads; the committed
# tables are made from such a file, see tables/README.md):
#                             python3 tables/design_codes.py --lists FILE --write-counts
#
# Counts file (text): one line per book to replace, "<book name> c0 c1 ... c(E-1)", the counts of
# the book's symbols in symbol order (signed books: values 0, +1, -1, +2, -2, ...); '#' starts a
# comment. A book not named keeps its parametric model. Every symbol keeps a code whatever its
# count (a count of 0 is raised to a small floor), so any value in range can still be sent.
#
# Lists file (text, written by the core_book_stats tool): one line per distinct coding unit (the
# values one choice of book codes: a channel of a frame, or of a subframe for joint scales),
# "<set name> <units> <symbol>:<count> ...", the set named as below (BitAlloc, Scale, Level7, ...)
# and <units> the number of units with that histogram; '#' starts a comment. The clustering starts
# from the parametric books, then alternates between giving each unit the book that codes it in
# the fewest bits (given books take part but are never changed) and redesigning every designed
# book from the summed counts of its units, until no unit moves (at most 50 rounds). A book left
# without units keeps its codes. Sets without units keep their parametric books.
#
# Only the Python standard library is used; nothing is random, so a re-run reproduces the
# committed file byte for byte (core/tests/codetables_test.cpp checks that).
import math
import sys

MAX_CODE_BITS = 20
# Smallest probability a symbol is given, relative to the book's total: keeps every symbol coded.
PROB_FLOOR = 1e-7

# ---------------------------------------------------------------------------------------------
# Given values
# ---------------------------------------------------------------------------------------------
HEADER_WIDTHS = [16, 16, 1, 5, 1, 7, 14, 6, 4, 5, 1, 1, 1, 1, 1, 3, 1, 1, 2, 1, 16, 1, 4, 2, 3,
                 1, 1, 4, 4, 3, 5, 5, 3, 2, 3, 3, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 2, 16]
SUBFRAME_WIDTHS = [2, 3, 1, 12, 3, 7, 8, 16]
BOOKS_PER_ABITS = [1, 3, 3, 3, 3, 7, 7, 7, 7, 7]
# Sample rate in Hz by the header's SFREQ code; 0 marks a code without a rate.
SAMPLE_RATES = [0, 8000, 16000, 32000, 64000, 128000, 11025, 22050, 44100, 88200, 176400, 12000,
                24000, 48000, 96000, 192000]
# Scale-factor adjustments in Q22 by the header's 2-bit ADJ code: 1.0, 1.125, 1.25, 1.4375.
SCALE_ADJUST = [0x400000, 0x480000, 0x500000, 0x5C0000]
LOSSY_STEPS = [0, 6710886, 4194304, 3355443, 2474639, 2097152, 1761608, 1426063, 796918, 461373,
               251658, 146801, 79692, 46137, 27263, 16777, 10486, 5872, 3355, 1887, 1258, 713,
               336, 168, 84, 42, 21]
LOSSLESS_STEPS = [0, 4194304, 2097152, 1384120, 1048576, 696254, 524288, 348127, 262144, 131072,
                  65431, 33026, 16450, 8208, 4100, 2049, 1024, 512, 256, 128, 64, 32, 16, 8, 4,
                  2, 1]
# Joint intensity gains in units of 2^-17, index + 64; listed, not computed (most entries differ
# from an exact 0.5 dB progression).
JOINT_SCALES = [
    3288, 3490, 3691, 3909, 4144, 4387, 4647, 4924, 5218, 5528, 5855, 6199, 6568, 6963, 7374,
    7810, 8271, 8758, 9278, 9831, 10410, 11031, 11685, 12373, 13103, 13883, 14705, 15578, 16500,
    17482, 18514, 19613, 20770, 22003, 23312, 24688, 26156, 27699, 29343, 31080, 32925, 34871,
    36943, 39133, 41448, 43906, 46506, 49258, 52177, 55273, 58544, 62017, 65691, 69584, 73711,
    78073, 82703, 87602, 92795, 98289, 104111, 110285, 116820, 123740, 131072, 138840, 147069,
    155776, 165012, 174785, 185145, 196117, 207735, 220042, 233086, 246894, 261523, 277017,
    293434, 310823, 329236, 348748, 369409, 391303, 414490, 439043, 465064, 492621, 521805,
    552725, 585475, 620170, 656920, 695843, 737073, 780745, 827008, 876014, 927923, 982902,
    1041144, 1102834, 1168181, 1237404, 1310720, 1388382, 1470649, 1557790, 1650098, 1747876,
    1851441, 1961147, 2077355, 2200441, 2330825, 2468935, 2615232, 2770195, 2934335, 3108206,
    3292378, 3487463, 3694108, 3913000, 4144862, 4390455, 4650611, 4926176, 5218066]
ALLOC_COST = [0, 7, 10, 12, 13, 15, 17, 19, 20] + [20 + 4 * k for k in range(1, 19)]
STEP_COST = [14, 6, 4, 2, 4, 4, 4, 2] + [8] * 18
POWER_FACTOR = (["0.08838834764831845", "0.3535533905932738", "0.5", "0.7071067811865476",
                 "0.5", "0.5", "0.5", "0.7071067811865476"] + ["0.25"] * 18)
X96_FIRST_POWER_FACTOR = "0.35439715335448"
MIN_ABITS_CORE = [  # by kbit/s per channel: above 255, 128..255, up to 127
    [7, 6, 5, 3, 2] + [1] * 27,
    [5, 4, 3, 2] + [1] * 28,
    [3, 2, 2] + [1] * 29]
MIN_ABITS_X96 = [
    [1] * 35 + [0] * 29,
    [2, 2, 2] + [1] * 61,
    [3, 3, 3, 3] + [2] * 14 + [1] * 46,
    [5, 5, 4, 4, 4] + [3] * 5 + [2] * 14 + [1] * 40]
LARGEST_INDEX = [1, 2, 3, 4, 6, 8, 12, 16, 32, 64]
BLOCK_CODES = [(3, 7), (5, 10), (7, 12), (9, 13), (13, 15), (17, 17), (25, 19)]

# Books given as code lengths and codes, in symbol order.
GIVEN_TMODE = [([1, 2, 3, 3], [0, 2, 6, 7]), ([2, 3, 3, 1], [2, 6, 7, 0]),
               ([3, 3, 1, 2], [6, 7, 0, 2])]
GIVEN_TMODE_FIXED = ([2, 2, 2, 2], [0, 1, 2, 3])      # the decoder's fourth transient-mode book
GIVEN_BITALLOC0 = ([1, 2, 3, 4, 5, 6, 8, 8, 9, 9, 9, 9],
                   [0, 2, 6, 14, 30, 62, 255, 254, 507, 506, 505, 504])
GIVEN_Q3 = ([1, 2, 2], [0, 2, 3])
GIVEN_Q5 = [([1, 2, 3, 4, 4], [0, 2, 6, 14, 15]), ([2, 2, 2, 3, 3], [2, 0, 1, 6, 7]),
            ([1, 3, 3, 3, 3], [0, 4, 5, 6, 7])]


def seven_bit_scales():
    return [int(math.floor(10.0 ** ((2.0 + 1.1 * i) / 20.0) + 0.5)) for i in range(125)]


# ---------------------------------------------------------------------------------------------
# Models of the designed books
# ---------------------------------------------------------------------------------------------
def signed_value(sym):
    """Value of symbol sym of a signed alphabet: 0, +1, -1, +2, -2, ..."""
    return ((sym + 1) // 2) * (1 if sym % 2 else -1) if sym else 0


def gaussian(sigma):
    return lambda v: math.exp(-0.5 * (v / sigma) ** 2)


def laplacian(scale):
    return lambda v: math.exp(-abs(v) / scale)


def gamma_abs(shape, scale):
    # Gamma density of |v| + 1/2 (kept finite at 0), shared out over both signs.
    return lambda v: (abs(v) + 0.5) ** (shape - 1.0) * math.exp(-(abs(v) + 0.5) / scale)


def signed_model(entries, density):
    return [density(signed_value(s)) for s in range(entries)]


def unsigned_model(entries, density):
    return [density(s) for s in range(entries)]


def level_families(levels, gam_first):
    """The seven books of a 17- to 129-level class; m is the largest index."""
    m = (levels - 1) / 2
    fam = [("Gau", gaussian(0.30 * m)), ("Exp3", laplacian(m / 3)), ("Exp6", laplacian(m / 6)),
           ("Exp", laplacian(m / 12)), ("Gam", gamma_abs(0.6, m / 4)),
           ("Gau2", gaussian(0.60 * m)), ("Lap", laplacian(m / 24 + 0.3))]
    if gam_first:
        fam[0], fam[4] = fam[4], fam[0]
    return [("%s_%d" % (name, levels), signed_model(levels, d)) for name, d in fam]


def small_level_books(levels, names):
    m = (levels - 1) / 2
    shapes = [laplacian(0.45 * m), gaussian(0.55 * m), laplacian(0.20 * m + 0.15)]
    return [("%s_%d" % (n, levels), signed_model(levels, d)) for n, d in zip(names, shapes)]


def bitalloc_books():
    # ABITS - 1 (0..11), unsigned: a low-rate, a middle, a high-rate and a flat allocation.
    shapes = [("Prob1_12", lambda a: math.exp(-a / 1.5)),
              ("Prob3_12", lambda a: math.exp(-0.5 * ((a - 3.0) / 2.0) ** 2)),
              ("Prob4_12", lambda a: math.exp(-0.5 * ((a - 6.0) / 2.5) ** 2)),
              ("Prob5_12", lambda a: (a + 1.0) ** 1.5 * math.exp(-(a + 1.0) / 3.0))]
    return [(n, unsigned_model(12, d)) for n, d in shapes]


def scale_books():
    # Differences of successive scale-factor indices, signed, -64..64.
    return [("Exp%s_129" % c, signed_model(129, laplacian(s)))
            for c, s in zip("ABCDE", [0.8, 1.6, 3.2, 6.4, 12.8])]


# ---------------------------------------------------------------------------------------------
# Code construction
# ---------------------------------------------------------------------------------------------
def package_merge(weights, limit):
    """Optimal code lengths of at most `limit` bits (a complete prefix code)."""
    n = len(weights)
    if n == 1:
        return [1]
    leaves = sorted([(w, (i,)) for i, w in enumerate(weights)], key=lambda t: t[0])
    current = list(leaves)
    for _ in range(limit - 1):
        packages = [(current[k][0] + current[k + 1][0], current[k][1] + current[k + 1][1])
                    for k in range(0, len(current) - 1, 2)]
        current = sorted(leaves + packages, key=lambda t: t[0])
    lengths = [0] * n
    for _, syms in current[:2 * n - 2]:
        for s in syms:
            lengths[s] += 1
    return lengths


def canonical_codes(lengths):
    order = sorted(range(len(lengths)), key=lambda s: (lengths[s], s))
    codes = [0] * len(lengths)
    code, prev = 0, lengths[order[0]]
    for s in order:
        code <<= lengths[s] - prev
        prev = lengths[s]
        codes[s] = code
        code += 1
    return codes


def design(model):
    total = sum(model)
    probs = [max(p / total, PROB_FLOOR) for p in model]
    lengths = package_merge(probs, MAX_CODE_BITS)
    return lengths, canonical_codes(lengths)


def entropy(model):
    total = sum(model)
    return -sum(p / total * math.log2(p / total) for p in model if p > 0)


def read_lists(path):
    lists = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            hist = {}
            for item in line[2:]:
                sym, count = item.split(":")
                hist[int(sym)] = int(count)
            lists.setdefault(line[0], []).append((int(line[1]), hist))
    return lists


def unit_cost(lengths, hist):
    return sum(lengths[s] * c for s, c in hist.items())


def cluster(books, units):
    """Clusters the units on code length; books: the set's books, designed ones rebuilt in place."""
    entries = len(books[0]["lengths"])
    for hist in (h for _, h in units):
        if max(hist) >= entries:
            sys.exit("lists: symbol %d outside a book of %d symbols" % (max(hist), entries))
    assign = None
    for _ in range(50):
        new = [min(range(len(books)), key=lambda j: (unit_cost(books[j]["lengths"], h), j))
               for _, h in units]
        if new == assign:
            break
        assign = new
        for j, b in enumerate(books):
            if b["model"] is None:
                continue
            counts = [0.0] * entries
            for (n, h), a in zip(units, assign):
                if a == j:
                    for sym, c in h.items():
                        counts[sym] += n * c
            if sum(counts) == 0:
                continue
            b["model"] = [c + 0.5 for c in counts]
            b["clustered"] = True
            b["lengths"], b["codes"] = design(b["model"])


def judge(sets, lists):
    print("| set | books | units | symbols | entropy (bits/symbol) | spent (bits/symbol) | excess |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for name, entries, _, books in sets:
        units = lists.get(name, [])
        if not units or all(b["model"] is None for b in books):
            continue
        pooled = [0] * entries
        bits = 0
        for n, h in units:
            for sym, c in h.items():
                pooled[sym] += n * c
            bits += n * min(unit_cost(b["lengths"], h) for b in books)
        total = sum(pooled)
        h = entropy(pooled)
        print("| %s | %d | %d | %d | %.4f | %.4f | %.2f %% |" % (
            name, len(books), sum(n for n, _ in units), total, h, bits / total,
            100.0 * (bits / total - h) / h if h > 0 else 0.0))


def read_counts(path):
    counts = {}
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].split()
            if line:
                counts[line[0]] = [float(c) for c in line[1:]]
    return counts


# ---------------------------------------------------------------------------------------------
# The book sets in the encoder's order (which is the decoder's group and book order)
# ---------------------------------------------------------------------------------------------
def build_sets(counts):
    used = set()

    def designed(named):
        out = []
        for name, model in named:
            if name in counts:
                if len(counts[name]) != len(model):
                    sys.exit("counts for %s: %d values, the book has %d symbols"
                             % (name, len(counts[name]), len(model)))
                model = [c + 0.5 for c in counts[name]]
                used.add(name)
            lengths, codes = design(model)
            out.append({"name": name, "lengths": lengths, "codes": codes, "model": model})
        return out

    def given(name, book):
        return {"name": name, "lengths": list(book[0]), "codes": list(book[1]), "model": None}

    sets = []
    sets.append(("TMode", 4, False, [given("", b) for b in GIVEN_TMODE]))
    sets.append(("BitAlloc", 12, False, [given("Prob2_12", GIVEN_BITALLOC0)] +
                 designed(bitalloc_books())))
    sets.append(("Scale", 129, True, designed(scale_books())))
    sets.append(("Level3", 3, True, [given("", GIVEN_Q3)]))
    sets.append(("Level5", 5, True, [given("", b) for b in GIVEN_Q5]))
    sets.append(("Level7", 7, True, designed(small_level_books(7, ["Prob3", "Prob1", "Prob4"]))))
    sets.append(("Level9", 9, True, designed(small_level_books(9, ["Prob3", "Prob1", "Prob2"]))))
    sets.append(("Level13", 13, True,
                 designed(small_level_books(13, ["Prob3", "Prob1", "Prob2"]))))
    for levels in (17, 25, 33, 65, 129):
        sets.append(("Level%d" % levels, levels, True,
                     designed(level_families(levels, levels == 129))))
    unknown = set(counts) - used
    if unknown:
        sys.exit("counts name no book: " + ", ".join(sorted(unknown)))
    return sets


# ---------------------------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------------------------
def rows(values, per_row=12, indent="    "):
    vals = [str(v) for v in values]
    return "\n".join(indent + ", ".join(vals[i:i + per_row]) + "," for i in range(0, len(vals),
                                                                                     per_row))


def emit_array(out, decl, values, per_row=12):
    out.append("%s = {\n%s\n};\n" % (decl, rows(values, per_row)))


def emit_scalar_init(out, name, values):
    out.append("const struct_ScalarTableInit %s = {\n    %d,\n    {\n%s\n    }\n};\n"
               % (name, len(values), rows(["%d.0" % v for v in values], 8, "      ")))


def decoder_value(set_name, signed, sym):
    if signed:
        return signed_value(sym)
    if set_name == "BitAlloc":
        return sym + 1  # the book codes ABITS - 1; the decoder reads ABITS
    return sym


def emit(sets):
    out = ["// Generated by core/tables/design_codes.py (run from core/: python3 tables/design_codes.py"
           " --counts tables/measured/book_counts.txt > CoreCodeTables.cpp). Do not edit.\n"
           "#include \"core/CoreCodeTables.h\"\n"]
    emit_array(out, "const int kCoreHeaderFieldWidths[kCoreHeaderFields]", HEADER_WIDTHS, 16)
    emit_array(out, "const int kCoreSubframeFieldWidths[kCoreSubframeFields]", SUBFRAME_WIDTHS)
    emit_array(out, "const int kCoreEstimateFieldWidths[kCoreEstimateFields]",
               HEADER_WIDTHS + SUBFRAME_WIDTHS, 16)
    emit_array(out, "const int kCoreHuffBooksPerAbits[10]", BOOKS_PER_ABITS)
    emit_array(out, "const int kCoreSampleRates[16]", SAMPLE_RATES, 8)
    emit_array(out, "const int kCoreScaleAdjust[4]", SCALE_ADJUST)
    emit_array(out, "const double kCoreDynamicRangeGain[256]",
               [repr(10.0 ** ((0.25 * i - 31.75) / 20.0)) for i in range(256)], 4)
    emit_scalar_init(out, "kCoreLossyStepSizeInit", LOSSY_STEPS)
    emit_scalar_init(out, "kCoreLosslessStepSizeInit", LOSSLESS_STEPS)
    sev = seven_bit_scales()
    emit_scalar_init(out, "kCoreScaleFactor6BitInit", sev[0::2])
    emit_scalar_init(out, "kCoreJointScaleInit", JOINT_SCALES)
    emit_scalar_init(out, "kCoreAllocCostInit", ALLOC_COST)
    emit_array(out, "const int kCoreDecScaleFactor6Bit[64]", sev[0::2] + [0], 8)
    emit_array(out, "const int kCoreDecScaleFactor7Bit[128]", sev + [0, 0, 0], 8)
    emit_array(out, "const int kCoreStepCost[26]", STEP_COST, 13)
    emit_array(out, "const double kCorePowerFactor[26]", POWER_FACTOR, 4)
    out.append("const double kCoreX96FirstPowerFactor = %s;\n" % X96_FIRST_POWER_FACTOR)
    out.append("const int kCoreMinAbits[3][32] = {\n%s\n};\n" % "\n".join(
        "    {\n%s\n    }," % rows(t, 16, "        ") for t in MIN_ABITS_CORE))
    out.append("const int kCoreX96MinAbits[4][64] = {\n%s\n};\n" % "\n".join(
        "    {\n%s\n    }," % rows(t, 16, "        ") for t in MIN_ABITS_X96))
    emit_array(out, "const int kCoreLargestIndex[10]", LARGEST_INDEX)
    out.append("const float kCoreReciprocal[16] = {\n    0.0f, %s,\n};\n" % ", ".join(
        "1.0f / %d" % n for n in range(1, 16)))
    block = ["const struct_BlockCodeTableInit kCoreBlockCodeInit[kCoreBlockCoders] = {\n"]
    for levels, bits in BLOCK_CODES:
        vals = [v * levels ** p for p in range(4) for v in range(levels)]
        block.append("    {4, %d, %d, {\n%s\n    }},\n" % (levels, bits, rows(vals, 10, "        ")))
    out.append("".join(block) + "};\n")

    # Encoder form: per set, per book E lengths then E codes.
    for name, entries, _, books in sets:
        flat = []
        for b in books:
            flat += b["lengths"] + b["codes"]
        emit_array(out, "const int kCoreHuff%s[%d]" % (name, len(flat)), flat, 16)
    # Decoder form: per book a count, then (value, length, code) by non-decreasing length.
    for name, entries, signed, books in sets:
        for j, b in enumerate(books):
            order = sorted(range(entries), key=lambda s: (b["lengths"][s], s))
            flat = [entries]
            for s in order:
                flat += [decoder_value(name, signed, s), b["lengths"][s], b["codes"][s]]
            emit_array(out, "static const int kDec%s_%d[%d]" % (name, j, len(flat)), flat, 15)
    fixed = GIVEN_TMODE_FIXED
    flat = [4] + [v for s in range(4) for v in (s, fixed[0][s], fixed[1][s])]
    emit_array(out, "static const int kDecTMode_3[13]", flat, 15)

    table = ["const CoreHuffSetInit kCoreHuffSets[kCoreHuffSetCount] = {\n"]
    for name, entries, signed, books in sets:
        table.append("    {%d, %d, %s, kCoreHuff%s},\n" % (len(books), entries,
                                                           "true" if signed else "false", name))
    for name in ("Level17", "Level33"):
        s = [t for t in sets if t[0] == name][0]
        table.append("    {%d, %d, true, kCoreHuff%s},  // X96 bit allocation\n" % (len(s[3]), s[1],
                                                                                 name))
    out.append("".join(table) + "};\n")
    table = ["const CoreHuffBookInit kCoreDecBooks[kCoreDecBookCount] = {\n"]
    for name, entries, signed, books in sets:
        for j, b in enumerate(books):
            table.append("    {\"%s\", kDec%s_%d},\n" % (
                ("Tables/%s.huf" % b["name"]) if b["name"] else "", name, j))
        if name == "TMode":
            table.append("    {\"\", kDecTMode_3},\n")
    out.append("".join(table) + "};\n")
    return "\n".join(out)


def report(sets):
    print("%-10s %-16s %9s %9s %7s" % ("set", "book", "entropy", "avg len", "excess"))
    for name, _, _, books in sets:
        for b in books:
            if b["model"] is None:
                continue
            total = sum(b["model"])
            avg = sum(m / total * l for m, l in zip(b["model"], b["lengths"]))
            h = entropy(b["model"])
            print("%-10s %-16s %9.4f %9.4f %6.2f%%" % (name, b["name"], h, avg,
                                                     100.0 * (avg - h) / h))


def main(argv):
    counts, want_report, lists, judged, write_counts = {}, False, None, None, False
    i = 1
    while i < len(argv):
        if argv[i] == "--counts" and i + 1 < len(argv):
            counts = read_counts(argv[i + 1])
            i += 2
        elif argv[i] == "--lists" and i + 1 < len(argv):
            lists = read_lists(argv[i + 1])
            i += 2
        elif argv[i] == "--judge" and i + 1 < len(argv):
            judged = read_lists(argv[i + 1])
            i += 2
        elif argv[i] == "--write-counts":
            write_counts = True
            i += 1
        elif argv[i] == "--report":
            want_report = True
            i += 1
        else:
            sys.exit("usage: design_codes.py [--counts FILE] [--lists FILE] [--report | --judge FILE | --write-counts]")
    sets = build_sets(counts)
    if lists is not None:
        known = set(name for name, _, _, _ in sets)
        unknown = set(lists) - known
        if unknown:
            sys.exit("lists name no book set: " + ", ".join(sorted(unknown)))
        for name, _, _, books in sets:
            if name in lists and any(b["model"] is not None for b in books):
                cluster(books, lists[name])
    if write_counts:
        print("# Summed symbol counts of each book's coding units after clustering on code length")
        for name, _, _, books in sets:
            if name in (lists or {}):
                for b in books:
                    if b["model"] is not None and b.get("clustered"):
                        print(b["name"], " ".join("%d" % round(c - 0.5) for c in b["model"]))
    elif judged is not None:
        judge(sets, judged)
    elif want_report:
        report(sets)
    else:
        sys.stdout.write(emit(sets))


if __name__ == "__main__":
    main(sys.argv)

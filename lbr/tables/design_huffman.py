#!/usr/bin/env python3
"""Designs the 17 Huffman node tables of the low-bit-rate codec and writes lbr/LbrHuffmanTables.cpp.

Run from the repository root:
  python3 lbr/tables/design_huffman.py > lbr/LbrHuffmanTables.cpp   the committed tables
  python3 lbr/tables/design_huffman.py --counts FILE                 tables from other counts
  python3 lbr/tables/design_huffman.py --shapes                      the shaped tables (pass 1)
  python3 lbr/tables/design_huffman.py --report FILE                 bits per table on FILE's counts
  (--write-counts FILE also writes the counts each table was designed from)

Each table codes symbols s = value + 1 (symbol 0 is the escape: a rare value follows), and the
tree is laid out as a node table: byte 0 = 1 (values go through buckets or are offset by one),
byte 1 = 0, then 2-byte nodes from node 1 (the root) in pre-order; a leaf is (0xFF, s), an inner
node (a, b) has its bit-0 child at node i + a and its bit-1 child at node i + b. The array is
padded with zeros to its listed byte size. Every table keeps its listed constraints: its number of
symbols within its range, its shortest and longest code length exactly, table 1's 13-bit escape,
the fixed codes below, its byte size.

Counts, pass 2 (the committed tables): huffman_counts.txt beside this script, the symbols our
encoder wrote over the first half of every corpus item at every rate the delivery targets admit
(lbr/bench/lbrenc_count.cpp makes it; encode, redesign and count again until the code lengths
stop changing). Per table the code is the cheapest complete code on those counts with the listed
shortest and longest lengths (and escape length): the symbols, most frequent first, take
non-decreasing lengths, so the code is set by how many leaves each depth holds, found by an exact
search. Where the listed count leaves open which symbols of a range get codes (OPEN_SETS), the
most frequent are coded. A table without counts keeps its shape.

Counts, pass 1 (--shapes): parametric shapes, one per table (SHAPES below): count(v) = 1 + 10^6 *
r^d with d = max(0, |v - centre| - w): geometric in the distance of the value from the table's
centre beyond a plateau of half-width w; the escape symbol has a count of 1. For each table (w, r)
is the first pair of a fixed grid (w = 0, 1, 2, ...; r falling from the flattest) whose
length-limited Huffman code (package-merge) meets the range.

Counts file format: one line per table, "table <id> <symbol>:<count> <symbol>:<count> ...", the
symbol being value + 1 or bucket + 1 as written (a symbol without a code is counted as itself, and
joins the escape's count), '#' starts a comment.

Three tables carry codes fixed by their fast readers: table 8 is given whole; tables 14 and 15
give their leading codes, and their other symbols form a subtree under the prefix 10111 and 00111.
"""
import math
import os
import sys

# Measured symbol counts the committed tables are designed from (see the docstring).
DEFAULT_COUNTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "huffman_counts.txt")

# id, name, bytes, symbols, (min length, max length), escape length or None
TABLES = [
    (0, "lbr_ResidualAmplitudeHuffmanTable", 96, list(range(0, 24)), (3, 10), None),
    (1, "lbr_ResidualAmplitudeDifferenceHuffmanTable", 160,
     [s for s in range(0, 37) if s not in (27, 31, 33, 35)], (2, 13), 13),
    (2, "lbr_ResidualApproximationHuffmanTable", 48, list(range(0, 6)), (1, 5), None),
    (3, "lbr_TonalAmplitudeHuffmanTable", 128, list(range(0, 28)), (2, 13), None),
    (4, "lbr_TonalScalefactorHuffmanTable", 96, list(range(0, 20)), (3, 12), None),
    (5, "lbr_TonalAmplitudeDifferenceHuffmanTable", 28, list(range(0, 7)), (1, 6), None),
    (6, "lbr_TonalPhaseDifferenceHuffmanTable", 36, list(range(0, 9)), (2, 6), None),
    (7, "lbr_ResidualGrid3AverageHuffmanTable", 96,
     [s for s in range(0, 24) if s not in (12, 14, 16, 18, 20, 22)], (2, 11), None),
    (8, "lbr_ResidualQuantization30HuffmanTable", 64, list(range(0, 9)), (2, 6), None),
    (9, "lbr_TonalFrequencyDifferenceHuffmanTable0", 96, list(range(0, 23)), (1, 10), None),
    (10, "lbr_TonalFrequencyDifferenceHuffmanTable1", 128, list(range(0, 28)), (1, 11), None),
    (11, "lbr_TonalFrequencyDifferenceHuffmanTable2", 128, [s for s in range(0, 32) if s != 30], (2, 13), None),
    (12, "lbr_TonalFrequencyDifferenceHuffmanTable3", 160, [s for s in range(0, 35) if s != 33], (3, 14), None),
    (13, "lbr_TonalFrequencyDifferenceHuffmanTable4", 160, [s for s in range(0, 38) if s != 36], (3, 15), None),
    (14, "lbr_ResidualGrid2AmplitudeHuffmanTable", 80, list(range(0, 20)), (2, 14), None),
    (15, "lbr_ResidualGrid3AmplitudeHuffmanTable", 64, [0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22], (1, 12), None),
    (16, "lbr_ResidualStereoGridHuffmanTable", 96, [s for s in range(0, 25) if s not in (20, 22, 23)], (1, 13), None),
]

# Centre value of each table's shape (values, not symbols).
SHAPES = {0: 4, 1: 0, 2: 0, 3: 6, 4: 4, 5: 0, 6: 0, 7: 8, 8: 0, 9: 0, 10: 0, 11: 0, 12: 0, 13: 0,
          14: 0, 15: 16, 16: 0}

# Codes fixed by the fast readers, first bit first: symbol -> code.
FIXED = {
    8: {3: "10", 4: "11", 2: "000", 5: "010", 1: "011", 6: "0010", 7: "00110", 8: "001110", 0: "001111"},
    14: {3: "00", 2: "01", 1: "11", 4: "100", 5: "1010", 6: "10110"},
    15: {17: "1", 16: "01", 18: "000", 15: "0010", 19: "00110"},
}
SUBTREE_PREFIX = {14: "10111", 15: "00111"}

# Tables whose listed symbol count leaves open which symbols of the range get codes: with measured
# counts the escape and the most frequent others (ties: the lower symbol) are coded, the rest go out
# as escapes; the shaped design keeps the set in TABLES. id -> symbols the range spans.
OPEN_SETS = {7: 24, 11: 32, 12: 35, 13: 38, 16: 25}


def coded_set(tid, symbols, measured):
    if tid not in OPEN_SETS or not measured:
        return symbols
    others = sorted(range(1, OPEN_SETS[tid]), key=lambda s: (-measured.get(s, 0), s))
    return sorted([0] + others[:len(symbols) - 1])

RATIOS = [0.98 - 0.005 * i for i in range(0, 137)]  # 0.980 .. 0.300, flattest first
PLATEAUS = range(0, 6)


def shape_counts(symbols, centre, plateau, ratio):
    counts = {}
    for s in symbols:
        d = max(0, abs((s - 1) - centre) - plateau)
        counts[s] = 1 if s == 0 else 1 + int(1e6 * ratio ** d)
    return counts


def package_merge(counts, limit):
    """Code lengths of a length-limited Huffman code: {symbol: length}."""
    items = sorted((c, s) for s, c in counts.items())
    if len(items) == 1:
        return {items[0][1]: 0}
    leaves = [(c, [s]) for c, s in items]
    packages = list(leaves)
    for _ in range(limit - 1):
        paired = [(packages[i][0] + packages[i + 1][0], packages[i][1] + packages[i + 1][1])
                  for i in range(0, len(packages) - 1, 2)]
        packages = sorted(leaves + paired, key=lambda p: (p[0], len(p[1])))
    lengths = {s: 0 for _, s in items}
    for _, syms in packages[:2 * len(items) - 2]:
        for s in syms:
            lengths[s] += 1
    return lengths


def canonical_codes(lengths, prefix=""):
    """Canonical codes (shorter first, then by symbol), first bit first."""
    codes = {}
    code = 0
    previous = 0
    for s, n in sorted(lengths.items(), key=lambda kv: (kv[1], kv[0])):
        code <<= n - previous
        previous = n
        codes[s] = prefix + format(code, "0{}b".format(n)) if n else prefix
        code += 1
    return codes


def measured_weights(symbols, measured):
    """Counts of the table's own symbols: a symbol the table has no code for goes out as the escape
    (symbol 0), so its count joins the escape's."""
    counts = {s: measured.get(s, 0) for s in symbols}
    counts[0] = counts.get(0, 0) + sum(c for s, c in measured.items() if s not in symbols)
    return counts


def constrained_lengths(counts, free, top, bottom, escape_depth):
    """Code lengths of the cheapest complete code on `counts` for the symbols `free` whose longest
    code is exactly `bottom` bits, whose shortest is exactly `top` bits when `top` is given (else
    at least 1), and whose escape (symbol 0), when `escape_depth` is given, is exactly that long.

    The symbols, most frequent first (ties by symbol), take non-decreasing lengths, so the code is
    fixed by how many leaves each depth holds: a search over (symbols placed, depth, open nodes)."""
    order = sorted((s for s in free if not (escape_depth is not None and s == 0)), key=lambda s: (-counts[s], s))
    n = len(order)
    prefix = [0]
    for s in order:
        prefix.append(prefix[-1] + counts[s])
    first = top if top is not None else 1
    memo = {}

    def best(i, depth, nodes):
        key = (i, depth, nodes)
        if key in memo:
            return memo[key]
        result = None
        reserved = 1 if depth == escape_depth else 0
        pending = 1 if escape_depth is not None and depth < escape_depth else 0
        low = 0 if depth < first else (1 if depth == first and top is not None else 0)
        if depth >= first:
            for k in range(low, min(nodes - reserved, n - i) + 1):
                inner = nodes - reserved - k
                cost = depth * (prefix[i + k] - prefix[i])
                if inner == 0:
                    if i + k == n and depth == bottom and not pending:
                        option = (cost, [k])
                    else:
                        continue
                else:
                    if depth >= bottom or 2 * inner > n - i - k + pending:
                        continue
                    rest = best(i + k, depth + 1, 2 * inner)
                    if rest is None:
                        continue
                    option = (cost + rest[0], [k] + rest[1])
                if result is None or option[0] < result[0]:
                    result = option
        elif nodes - reserved > 0 and depth < bottom and 2 * (nodes - reserved) <= n - i + pending:
            rest = best(i, depth + 1, 2 * (nodes - reserved))
            if rest is not None:
                result = (rest[0], [0] + rest[1])
        memo[key] = result
        return result

    found = best(0, 0, 1)
    if found is None:
        return None
    lengths = {}
    i = 0
    for depth, k in enumerate(found[1]):
        for s in order[i:i + k]:
            lengths[s] = depth
        i += k
    if escape_depth is not None:
        lengths[0] = escape_depth
    return lengths


def meets(codes, symbols, lo, hi, escape):
    all_lengths = [len(codes[s]) for s in symbols]
    if min(all_lengths) != lo or max(all_lengths) != hi:
        return False
    return escape is None or len(codes[0]) == escape


def design_lengths(tid, symbols, lo, hi, escape, measured=None):
    """Returns (codes, counts) meeting the table's length range: from measured counts when given
    (the cheapest code on them that meets it), else from the first fitting shape."""
    fixed = FIXED.get(tid, {})
    free = [s for s in symbols if s not in fixed]
    prefix = SUBTREE_PREFIX.get(tid, "")
    if not free:
        return dict(fixed), measured or {s: 0 for s in symbols}
    if measured:
        counts = measured_weights(symbols, measured)
        lengths = constrained_lengths(counts, free, None if fixed else lo, hi - len(prefix),
                                      None if escape is None else escape - len(prefix))
        codes = canonical_codes(lengths, prefix) if lengths else None
        if codes is not None:
            codes.update(fixed)
        if codes is None or not meets(codes, symbols, lo, hi, escape):
            raise SystemExit("table %d: no code from the measured counts meets lengths %d-%d" % (tid, lo, hi))
        return codes, measured
    for w in PLATEAUS:
        for r in RATIOS:
            c = shape_counts(free, SHAPES[tid], w, r)
            codes = canonical_codes(package_merge(c, hi - len(prefix)), prefix)
            codes.update(fixed)
            if meets(codes, symbols, lo, hi, escape):
                return codes, c
    raise SystemExit("table %d: no counts meet lengths %d-%d" % (tid, lo, hi))


def node_table(codes, size):
    """Pre-order node layout of the code tree; returns the padded byte list."""
    tree = {}
    for s, code in codes.items():
        node = tree
        for bit in code[:-1]:
            node = node.setdefault(bit, {})
        node[code[-1]] = s
    nodes = []

    def place(node):
        index = len(nodes) + 1
        if not isinstance(node, dict):
            nodes.append((0xFF, node))
            return index
        nodes.append(None)
        first = place(node["0"])
        second = place(node["1"])
        a, b = first - index, second - index
        assert 0 < a < 0xFF and 0 < b < 0xFF
        nodes[index - 1] = (a, b)
        return index

    place(tree)
    data = [1, 0]
    for a, b in nodes:
        data += [a, b]
    assert len(data) <= size, (len(data), size)
    return data + [0] * (size - len(data))


def kraft_is_one(codes):
    return sum(2.0 ** -len(c) for c in codes.values()) == 1.0


def read_counts(path):
    """{table: {symbol: count}} of a counts file; a missing file or a table without counts is
    left out."""
    tables = {}
    if not os.path.exists(path):
        return tables
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if not line:
                continue
            assert line[0] == "table"
            counts = {int(a): int(b) for a, b in (p.split(":") for p in line[2:])}
            if sum(counts.values()):
                tables[int(line[1])] = counts
    return tables


def rare_bits(v):
    v &= 0xFF
    return 3 + (1 if v <= 1 else v.bit_length())


def design_all(measured):
    """The codes of every table, and the counts each was designed from."""
    result = []
    for tid, name, size, listed, (lo, hi), escape in TABLES:
        symbols = coded_set(tid, listed, measured.get(tid))
        codes, counts = design_lengths(tid, symbols, lo, hi, escape, measured.get(tid))
        assert kraft_is_one(codes), tid
        assert sorted(codes) == sorted(symbols), tid
        result.append((codes, counts))
    return result


def coded_bits(codes, measured):
    """Bits of the Huffman symbols counted (offset bits of buckets left out: every design pays
    them alike): a code, or the escape's code and the rare number of symbol - 1."""
    return sum(c * (len(codes[s]) if s in codes else len(codes[0]) + rare_bits(s - 1))
               for s, c in measured.items())


def entropy_bits(measured):
    total = sum(measured.values())
    return -sum(c * math.log2(c / total) for c in measured.values() if c) if total else 0.0


def report(shaped, designed, measured):
    """Bits per table on the measured counts: the shaped books (pass 1), the books of the counts
    file (pass 2), and the zeroth-order entropy of the symbols."""
    lines = ["| table | symbols | shaped books, bits | measured books, bits | change | entropy, bits | "
             "measured over entropy |", "|---|---|---|---|---|---|---|"]
    sums = [0, 0, 0.0]
    for (tid, name, *_), (one, _), (two, _) in zip(TABLES, shaped, designed):
        m = measured.get(tid, {})
        n = sum(m.values())
        b1, b2, h = coded_bits(one, m), coded_bits(two, m), entropy_bits(m)
        sums = [sums[0] + b1, sums[1] + b2, sums[2] + h]
        lines.append("| %d %s | %d | %d | %d | %s | %.0f | %s |" % (
            tid, name[4:].replace("HuffmanTable", ""), n, b1, b2,
            "%+.1f%%" % (100.0 * (b2 - b1) / b1) if b1 else "-", h, "%+.1f%%" % (100.0 * (b2 - h) / h) if h else "-"))
    lines.append("| all | | %d | %d | %+.1f%% | %.0f | %+.1f%% |" % (
        sums[0], sums[1], 100.0 * (sums[1] - sums[0]) / sums[0], sums[2], 100.0 * (sums[1] - sums[2]) / sums[2]))
    return "\n".join(lines) + "\n"


def main(argv):
    counts_file = DEFAULT_COUNTS
    report_file = None
    write_counts = None
    i = 1
    while i < len(argv):
        if argv[i] == "--counts" and i + 1 < len(argv):
            counts_file = argv[i + 1]
            i += 2
        elif argv[i] == "--shapes":
            counts_file = None
            i += 1
        elif argv[i] == "--report" and i + 1 < len(argv):
            report_file = argv[i + 1]
            i += 2
        elif argv[i] == "--write-counts" and i + 1 < len(argv):
            write_counts = argv[i + 1]
            i += 2
        else:
            raise SystemExit(__doc__)
    measured = read_counts(counts_file) if counts_file else {}
    designed = design_all(measured)
    if report_file:
        sys.stdout.write(report(design_all({}), designed, read_counts(report_file)))
        return
    out = []
    out.append("// Generated by lbr/tables/design_huffman.py; do not edit. Regenerate from the repository root:")
    out.append("//   python3 lbr/tables/design_huffman.py > lbr/LbrHuffmanTables.cpp")
    out.append('#include "lbr/internal/LbrHuffmanTables.h"')
    out.append("")
    for (tid, name, size, _, (lo, hi), escape), (codes, _) in zip(TABLES, designed):
        symbols = codes
        data = node_table(codes, size)
        source = "measured counts" if measured.get(tid) else "shaped counts"
        out.append("// Table %d: %d symbols, code lengths %d-%d, from %s." % (tid, len(symbols), lo, hi, source))
        out.append("const uint8_t %s[%d] = {" % (name, size))
        for j in range(0, size, 16):
            out.append("    " + ", ".join("0x%02X" % v for v in data[j:j + 16]) + ",")
        out.append("};")
        out.append("")
    out.append("const uint8_t* const lbrenc_HuffmanTables[kLbrHuffmanTableCount] = {")
    for tid, name, *_ in TABLES:
        out.append("    %s," % name)
    out.append("};")
    out.append("")
    out.append("const uint16_t lbrenc_HuffmanTableBytes[kLbrHuffmanTableCount] = {")
    out.append("    " + ", ".join(str(t[2]) for t in TABLES) + ",")
    out.append("};")
    sys.stdout.write("\n".join(out) + "\n")
    if write_counts:
        with open(write_counts, "w") as f:
            f.write("# table <id> <symbol>:<count> ...\n")
            for (tid, *_), (_, counts) in zip(TABLES, designed):
                f.write("table %d %s\n" % (tid, " ".join("%d:%d" % kv for kv in sorted(counts.items()))))


if __name__ == "__main__":
    main(sys.argv)

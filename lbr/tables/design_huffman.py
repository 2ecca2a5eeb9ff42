#!/usr/bin/env python3
"""Designs the 17 Huffman node tables of the low-bit-rate codec and writes lbr/LbrHuffmanTables.cpp.

Run from the repository root:  python3 lbr/tables/design_huffman.py [--counts FILE] [--write-counts FILE]
(without options the tables are written to stdout; the committed file is that output).

Each table codes symbols s = value + 1 (symbol 0 is the escape: a rare value follows). The code
lengths come from a length-limited Huffman code (package-merge) over symbol counts, with the
shortest and longest code length of every table held to its listed range, and the tree is laid
out as a node table: byte 0 = 1 (values go through buckets or are offset by one), byte 1 = 0, then
2-byte nodes from node 1 (the root) in pre-order; a leaf is (0xFF, s), an inner node (a, b) has
its bit-0 child at node i + a and its bit-1 child at node i + b. The array is padded with zeros to
its listed byte size.

Counts, pass 1: parametric shapes, one per table (SHAPES below): count(v) = 1 + 10^6 * r^d with
d = max(0, |v - centre| - w): geometric in the distance of the value from the table's centre
(amplitudes and zig-zag indices have centre 0; grid values carried with an offset of 16 have
centre 16) beyond a plateau of half-width w; the escape symbol has a count of 1. For each table
(w, r) is the first pair of a fixed grid (w = 0, 1, 2, ...; r falling from the flattest) whose code lengths meet the
range.

Counts file format (--counts, pass 2 from measured statistics; --write-counts writes pass 1's):
one line per table, "table <id> <symbol>:<count> <symbol>:<count> ...", '#' starts a comment.
Tables whose counts are not in the file keep their shapes.

Three tables carry codes fixed by their fast readers: table 8 is given whole; tables 14 and 15
give their leading codes, and their other symbols form a subtree under the prefix 10111 and 00111.
"""
import sys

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


def design_lengths(tid, symbols, lo, hi, escape, counts=None):
    """Returns (codes, counts) meeting the table's length range."""
    fixed = FIXED.get(tid, {})
    free = [s for s in symbols if s not in fixed]
    prefix = SUBTREE_PREFIX.get(tid, "")
    if not free:
        return dict(fixed), counts or {s: 0 for s in symbols}
    candidates = [counts] if counts else [shape_counts(free, SHAPES[tid], w, r) for w in PLATEAUS for r in RATIOS]
    for c in candidates:
        sub = {s: c[s] for s in free}
        lengths = package_merge(sub, hi - len(prefix))
        codes = canonical_codes(lengths, prefix)
        codes.update(fixed)
        all_lengths = [len(codes[s]) for s in symbols]
        if min(all_lengths) != lo or max(all_lengths) != hi:
            continue
        if escape is not None and len(codes[0]) != escape:
            continue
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
    tables = {}
    with open(path) as f:
        for line in f:
            line = line.split("#")[0].split()
            if not line:
                continue
            assert line[0] == "table"
            tables[int(line[1])] = {int(a): int(b) for a, b in (p.split(":") for p in line[2:])}
    return tables


def main(argv):
    measured = {}
    write_counts = None
    i = 1
    while i < len(argv):
        if argv[i] == "--counts":
            measured = read_counts(argv[i + 1])
            i += 2
        elif argv[i] == "--write-counts":
            write_counts = argv[i + 1]
            i += 2
        else:
            raise SystemExit("usage: design_huffman.py [--counts FILE] [--write-counts FILE]")
    out = []
    out.append("// Generated by lbr/tables/design_huffman.py; do not edit. Regenerate from the repository root:")
    out.append("//   python3 lbr/tables/design_huffman.py > lbr/LbrHuffmanTables.cpp")
    out.append('#include "lbr/LbrHuffmanTables.h"')
    out.append("")
    used = []
    for tid, name, size, symbols, (lo, hi), escape in TABLES:
        codes, counts = design_lengths(tid, symbols, lo, hi, escape, measured.get(tid))
        assert kraft_is_one(codes), tid
        assert sorted(codes) == sorted(symbols), tid
        used.append((tid, counts))
        data = node_table(codes, size)
        out.append("// Table %d: %d symbols, code lengths %d-%d." % (tid, len(symbols), lo, hi))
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
            for tid, counts in used:
                f.write("table %d %s\n" % (tid, " ".join("%d:%d" % kv for kv in sorted(counts.items()))))


if __name__ == "__main__":
    main(sys.argv)

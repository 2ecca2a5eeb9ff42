#!/usr/bin/env python3
"""Reference conversions for the UTF tests, made with Python's own codecs.

Reads lines "<from> <to> <mode> <units>" (forms 8, 16, 32; mode s strict, l lenient meaning
lone surrogates pass through; units as fixed-width hex per code unit, "-" for none) and writes
"<ok> <units consumed> <output units>" per line: ok is 1 when the whole input decodes, else 0
with the consumed count at the first ill-formed or cut-short character and the output of what
precedes it.
"""
import sys

CODEC = {"8": "utf-8", "16": "utf-16-le", "32": "utf-32-le"}
WIDTH = {"8": 1, "16": 2, "32": 4}


def units_to_bytes(form, text):
    w = WIDTH[form]
    if text == "-":
        return b""
    return b"".join(int(text[i:i + 2 * w], 16).to_bytes(w, "little") for i in range(0, len(text), 2 * w))


def bytes_to_units(form, data):
    w = WIDTH[form]
    out = "".join("%0*x" % (2 * w, int.from_bytes(data[i:i + w], "little")) for i in range(0, len(data), w))
    return out or "-"


for line in sys.stdin:
    src, dst, mode, text = line.split()
    errors = "strict" if mode == "s" else "surrogatepass"
    data = units_to_bytes(src, text)
    try:
        decoded, ok, consumed = data.decode(CODEC[src], errors), 1, len(data)
    except UnicodeDecodeError as e:
        decoded, ok, consumed = data[:e.start].decode(CODEC[src], errors), 0, e.start
    out = decoded.encode(CODEC[dst], errors)
    print(ok, consumed // WIDTH[src], bytes_to_units(dst, out))

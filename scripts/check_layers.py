#!/usr/bin/env python3
"""Checks the layering of the project's CMake libraries.

Usage: python3 scripts/check_layers.py <dot file> [--sources <repository root>]
  <dot file> is the main graph written by `cmake --graphviz=<dot file> <build dir>`
  (scripts/check_layers.sh makes it); the per-target files <dot file>.<target> are not read.
  With --sources, the includes of the sources under that root are checked too (see below).

Contract. Among the project's own libraries (static, shared, module, object and interface
library targets; executables and external libraries are ignored, see below):
  - no library is missing from LAYERS, so a new library must be given a layer;
  - no cycle of links;
  - a library links only libraries of a strictly lower layer (the test helpers of the top layer,
    TEST_SUPPORT_LAYER, also one another); an "apart" library links only
    layers 1 and 2 (and its own family: encchoices -> encchoices_obj), and no other library
    links it. Every link counts, whether public, private or interface.

Internal headers (--sources). A library's headers that no other library may include live in an
internal/ folder of its root: <root>/internal/... . A library's root is the folder of its
CMakeLists.txt (ktl_library, ktl_jni_library), or the one DIRS subfolder it is built from
(decoder/engine for decoder_engine); with several DIRS, the folder itself. Every #include "..."
of a header <root>/internal/... from a file outside <root> is a fault, printed as
"<file>:<line>: includes <header>, internal to <library>". Inside <root> counts: the library's
own sources and its tests, benchmarks, fuzz targets and generators below the root. The test
helpers of testsupport/ are test-only: a header of a testsupport_<x> target (ktl_test_support in
testsupport/CMakeLists.txt) may include the internal headers of the libraries that target LINKS
directly (testsupport_core those of core), and no others; every other file outside the root may
not. Hidden folders, build trees (build*) and scripts/tests (which plants faults on purpose) are
not scanned.

Prints one line per fault and a summary, and exits 1 on any fault, 0 with
"library layers: N libraries, no cycle, no upward link" otherwise (with --sources, followed by
"; includes: N files, no include of another library's internal header"). Exits 2 when the file
cannot be read as such a graph.

Project or external. CMake draws executables as eggs, libraries it knows nothing about (a bare
-lmd) as septagons, and targets by their type: octagon static, doubleoctagon shared,
tripleoctagon module, pentagon interface, hexagon object. Imported targets (Threads::Threads,
GTest::gtest, benchmark::benchmark) get their type's shape too, so they are told apart by the
"::" in their name; an imported target without one goes into EXTERNAL below.
"""
import os
import re
import sys

# Layer of each library, lowest first. A library links only libraries of a lower layer.
LAYERS = {
    # report: the report channel every library's reporter stands on; it links nothing.
    0: ["report"],
    # pcmfile_jvm: the PCM-file library's unsanitized static copy for the JVM copy of the host
    # bridge (jni/KtlJni.cmake), in its library's layer.
    1: ["timecode", "serverlib", "pcmfile", "pcmfile_jvm"],
    2: ["streamformat"],
    3: ["lossless", "core", "lbr", "quality"],
    4: ["encoder", "decoder_engine"],
    5: ["decoder"],
    6: ["graph", "streamverify_lib"],
    7: ["jobserver", "toolserver"],
    8: ["testsupport_report", "testsupport_format", "testsupport_core", "testsupport_lossless", "testsupport_decoder_engine",
        "testsupport_decoder", "testsupport_encoder", "testsupport_verify", "testsupport_server"],
}
# The test helpers' layer: only test programs and benchmarks link its libraries, and they may
# link one another (a helper of the decoder's layer includes the stream-format helpers).
TEST_SUPPORT_LAYER = 8
# The front end's native libraries: they may link layers 1 and 2 only, and nothing links them.
APART = ["encchoices", "encchoices_obj", "hostbridge", "hostbridge_obj"]
# Names made by jni/KtlJni.cmake beside those: <name>_jvm and <name>_jvm_obj in a sanitizer build.
APART_PATTERNS = [r"^jni", r"_jvm$", r"_jvm_obj$"]
APART_MAY_LINK_UP_TO = 2
# Imported library targets whose name has no "::".
EXTERNAL = []

LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}
OTHER_SHAPES = {"egg", "septagon", "box"}  # executable, unknown library, custom target

NODE = re.compile(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"((?:[^"\\]|\\.)*)"\s*,'
                  r'\s*shape\s*=\s*(\w+)\s*\]\s*;?\s*$')
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"')


def read_graph(path):
    """Returns ({node id: (name, shape)}, [(from id, to id)]) of the graph's nodes and edges."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    title = re.match(r'\s*digraph\s+"([^"]*)"', text)
    if not title:
        raise ValueError("not a graphviz digraph")
    nodes, edges = {}, []
    for line in text.splitlines():
        m = NODE.match(line)
        if m:
            # An ALIAS target is written under its target's name: "encchoices\n(encchoices_jvm)".
            name = m.group(2).split("\\n")[0]
            if m.group(3) not in LIBRARY_SHAPES | OTHER_SHAPES:
                raise ValueError(f"node {name}: unexpected shape {m.group(3)}")
            nodes[m.group(1)] = (name, m.group(3))
            continue
        m = EDGE.match(line)
        if m:
            edges.append((m.group(1), m.group(2)))
    for a, b in edges:
        if a not in nodes or b not in nodes:
            raise ValueError(f"edge {a} -> {b} to an undeclared node")
    if not nodes:
        raise ValueError("no target in the graph")
    # The per-target files <file>.<target> and <file>.<target>.dependers are titled by the target.
    if any(name == title.group(1) for name, _ in nodes.values()):
        raise ValueError(f"the graph of target {title.group(1)} only; give the main file")
    return nodes, edges


def is_project_library(name, shape):
    return shape in LIBRARY_SHAPES and "::" not in name and name not in EXTERNAL


def layer_of(name, table):
    """The layer number, "apart", or None for a library not in the table."""
    if name in table:
        return table[name]
    if any(re.search(p, name) for p in APART_PATTERNS):
        return "apart"
    return None


def family(name):
    return re.sub(r"(_jvm)?(_obj)?$", "", name)


def describe(name, layer):
    return f"{name} (apart)" if layer == "apart" else f"{name} (layer {layer})"


def link_fault(a, la, b, lb):
    if la == "apart" and lb == "apart":
        ok = family(a) == family(b)
    elif lb == "apart":
        ok = False
    elif la == "apart":
        ok = lb <= APART_MAY_LINK_UP_TO
    else:
        ok = lb < la or la == lb == TEST_SUPPORT_LAYER
    return None if ok else f"{describe(a, la)} links {describe(b, lb)}"


def cycles(libs, links):
    """One cycle for each link that closes a cycle in a depth-first walk, in name order."""
    found, state, path = [], {}, []

    def visit(a):
        state[a] = "open"
        path.append(a)
        for b in sorted(links.get(a, ())):
            if state.get(b) == "open":
                found.append(path[path.index(b):] + [b])
            elif b not in state:
                visit(b)
        path.pop()
        state[a] = "done"

    sys.setrecursionlimit(max(1000, 4 * len(libs)))
    for a in sorted(libs):
        if a not in state:
            visit(a)
    return found


def count(n, word):
    return f"{n} {word}" + ("" if n == 1 else "s")


SOURCE_EXT = {".h", ".hpp", ".hh", ".inc", ".cpp", ".cc", ".c", ".ll", ".yy"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def source_files(root):
    """The scanned files under root, as paths relative to it with "/" separators."""
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root).replace(os.sep, "/")
        rel = "" if rel == "." else rel + "/"
        dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build"))
                         and rel + d != "scripts/tests")
        for f in sorted(files):
            yield rel + f


def cmake_calls(text, function):
    """The argument lists of each call function( ... ) in a CMake text, comments left out."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"\b" + function + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()


def arguments_after(args, key, keys):
    """The arguments after keyword key up to the next of keys."""
    out, on = [], False
    for a in args:
        if a in keys:
            on = a == key
        elif on:
            out.append(a)
    return out


def library_roots(root, files):
    """({library: its root folder}, {testsupport header: libraries its target links})."""
    roots, helpers = {}, {}
    for f in files:
        if os.path.basename(f) != "CMakeLists.txt":
            continue
        folder = os.path.dirname(f)
        with open(os.path.join(root, f), encoding="utf-8") as fh:
            text = fh.read()
        for args in cmake_calls(text, "ktl_library"):
            dirs = arguments_after(args, "DIRS", {"DEPS", "PUBLIC_DEPS", "EXCLUDE", "DIRS"})
            sub = dirs[0] if len(dirs) == 1 and dirs[0] != "." else ""
            roots[args[0]] = "/".join(p for p in (folder, sub) if p)
        for args in cmake_calls(text, "ktl_jni_library"):
            roots[args[0]] = folder
        for args in cmake_calls(text, "ktl_test_support"):
            links = arguments_after(args, "LINKS", {"LINKS", "HEADERS"})
            for h in arguments_after(args, "HEADERS", {"LINKS", "HEADERS"}):
                helpers.setdefault("/".join(p for p in (folder, h) if p), set()).update(links)
    return roots, helpers


def internal_includes(root):
    """(faults, files scanned): an include of another library's internal header is a fault."""
    files = list(source_files(root))
    roots, helpers = library_roots(root, files)
    owner = {folder: name for name, folder in roots.items()}
    faults, scanned = [], 0
    for f in files:
        if os.path.splitext(f)[1] not in SOURCE_EXT:
            continue
        scanned += 1
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            lines = fh.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m or "/internal/" not in m.group(1):
                continue
            header = m.group(1)
            folder = header[:header.index("/internal/")]
            library = owner.get(folder, folder)
            if f.startswith(folder + "/") or library in helpers.get(f, ()):
                continue
            faults.append(f"{f}:{number}: includes {header}, internal to {library}")
    return faults, scanned


def check(nodes, edges, sources=None):
    table = {}
    for layer, names in LAYERS.items():
        table.update((n, layer) for n in names)
    table.update((n, "apart") for n in APART)

    libs = {name for name, shape in nodes.values() if is_project_library(name, shape)}
    links = {}
    for a, b in edges:
        a, b = nodes[a][0], nodes[b][0]
        if a in libs and b in libs:
            links.setdefault(a, set()).add(b)

    unplaced = sorted(n for n in libs if layer_of(n, table) is None)
    loops = cycles(libs, links)
    upward = []
    for a in sorted(links):
        for b in sorted(links[a]):
            la, lb = layer_of(a, table), layer_of(b, table)
            if la is not None and lb is not None:
                fault = link_fault(a, la, b, lb)
                if fault:
                    upward.append(fault)

    private, scanned = internal_includes(sources) if sources is not None else ([], 0)
    faults = ([f"{n}: library not in the layer table of scripts/check_layers.py" for n in unplaced]
              + ["cycle: " + " -> ".join(c) for c in loops] + upward + private)
    for line in faults:
        print(line)
    includes = ""
    if faults:
        if sources is not None:
            includes = f", {count(len(private), 'include')} of another library's internal header"
        print(f"library layers: FAILED, {len(libs)} libraries: {len(unplaced)} unplaced, "
              f"{count(len(loops), 'cycle')}, {count(len(upward), 'link')} not to a lower layer"
              + includes)
        return 1
    if sources is not None:
        includes = f"; includes: {count(scanned, 'file')}, no include of another library's internal header"
    print(f"library layers: {len(libs)} libraries, no cycle, no upward link" + includes)
    return 0


def main(argv):
    sources = None
    if len(argv) == 4 and argv[2] == "--sources":
        sources = argv[3]
    elif len(argv) != 2:
        print("usage: check_layers.py <dot file of cmake --graphviz> [--sources <root>]",
              file=sys.stderr)
        return 2
    if sources is not None and not os.path.isdir(sources):
        print(f"check_layers.py: {sources}: not a folder", file=sys.stderr)
        return 2
    try:
        nodes, edges = read_graph(argv[1])
    except (OSError, ValueError) as e:
        print(f"check_layers.py: {argv[1]}: {e}", file=sys.stderr)
        return 2
    return check(nodes, edges, sources)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

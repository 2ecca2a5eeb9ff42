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

Layers of includes (--sources). Every #include "..." names a header of the library whose root
holds it (the deepest root; a header of a testsupport_<x> target belongs to that target; an
include that names a file beside the including one is that file). The library's own code (the
files of its root and of its internal/ folders) includes only its own headers and those of
libraries it may link by the rule above (a lower layer; same-layer libraries fail too), printed as
"<file>:<line>: includes <header> of <library> (layer N), not below <library> (layer M)". A test
helper's header includes only what its target links; the other files (a library's tests,
benchmarks, fuzz targets, generators and tools: its tests/, bench/, fuzz/, tables/, tools/
folders, and docs/tests) include only their own library's headers and those of what the programs
of the nearest CMakeLists.txt link (ktl_tests, ktl_benchmark and ktl_fuzzer DEPS,
target_link_libraries of a program), printed as "<file>:<line>: includes <header> of <library>,
which <target or programs> do(es) not link". What a target links is its direct links and, from
them, the public and interface links of the graph (those CMake hands on), not the private ones.
The count of these faults is the count of include edges that cross the layers upward.

Prints one line per fault and a summary, and exits 1 on any fault, 0 with
"library layers: N libraries, no cycle, no upward link" otherwise (with --sources, followed by
"; includes: N files, no include of another library's internal header, none of a library not
below or not linked"). Exits 2 when the file cannot be read as such a graph.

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
EDGE = re.compile(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"(?:\s*\[\s*style\s*=\s*(\w+))?')


def read_graph(path):
    """Returns ({node id: (name, shape)}, [(from id, to id, style)]) of the graph's nodes and
    edges; style is "solid" (public link), "dashed" (interface) or "dotted" (private)."""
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
            edges.append((m.group(1), m.group(2), m.group(3) or "solid"))
    for a, b, _ in edges:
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
    """({library: its root folder}, {testsupport header: libraries its target links},
    {testsupport header: its target})."""
    roots, helpers, targets = {}, {}, {}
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
                path = "/".join(p for p in (folder, h) if p)
                helpers.setdefault(path, set()).update(links)
                targets[path] = args[0]
    return roots, helpers, targets


# The subfolders of a library's root that hold programs, not the library: its tests, benchmarks,
# fuzz targets, generators and tools.
PROGRAM_FOLDERS = {"tests", "bench", "fuzz", "tables", "tools"}
PROGRAM_CALLS = ("ktl_tests", "ktl_benchmark", "ktl_fuzzer")
PROGRAM_KEYS = {"DEPS", "SOURCES", "CORPUS", "LOCK", "TIMEOUT", "DEFINITIONS", "DEPENDS", "PROPERTIES"}
LINK_KEYS = {"PRIVATE", "PUBLIC", "INTERFACE"}


def program_links(root, files, roots):
    """{folder of a CMakeLists.txt: the targets that the programs it makes link directly}."""
    found = {}
    for f in files:
        if os.path.basename(f) != "CMakeLists.txt":
            continue
        with open(os.path.join(root, f), encoding="utf-8") as fh:
            text = fh.read()
        links = found.setdefault(os.path.dirname(f), set())
        for function in PROGRAM_CALLS:
            for args in cmake_calls(text, function):
                links.update(arguments_after(args, "DEPS", PROGRAM_KEYS))
        for args in cmake_calls(text, "target_link_libraries"):
            if args and args[0] not in roots:
                links.update(a for a in args[1:] if a not in LINK_KEYS)
    return found


def owner_of(path, roots, targets):
    """The library whose root holds path (the deepest), a test helper's target, or None."""
    if path in targets:
        return targets[path]
    best = None
    for name, folder in roots.items():
        if (folder == "" or path.startswith(folder + "/")) and (
                best is None or len(folder) > len(roots[best])):
            best = name
    return best


def is_library_code(path, folder):
    """Whether path, below a library root folder, is built into the library itself."""
    rest = os.path.dirname(path)[len(folder):].strip("/")
    return rest == "" or rest.split("/")[0] not in PROGRAM_FOLDERS


def linked(targets, public):
    """The targets and every library they reach through public or interface links."""
    seen, todo = set(), list(targets)
    while todo:
        t = todo.pop()
        if t not in seen:
            seen.add(t)
            todo.extend(public.get(t, ()))
    return seen


def resolve(f, header, known):
    """The repository path of an include in file f: beside f when such a file exists there."""
    beside = os.path.normpath(os.path.join(os.path.dirname(f), header)).replace(os.sep, "/")
    return beside if beside in known else header


def include_faults(root, table, public):
    """(internal, upward, files scanned) of the includes under root.

    internal: an include of another library's internal header. upward: in a library's own code,
    an include of a header of another library that is not on a lower layer (link_fault); in a
    test helper, of a library its target does not link; in a program (a library's tests,
    benchmarks, fuzz targets, generators; docs/tests), of a library that no program of its
    folder's CMakeLists.txt links. What a target links is its direct links and, from there, the
    public and interface links (the include paths CMake hands on)."""
    files = list(source_files(root))
    known = set(files)
    roots, helpers, targets = library_roots(root, files)
    owner = {folder: name for name, folder in roots.items()}
    programs = program_links(root, files, roots)
    internal, upward, scanned = [], [], 0
    for f in files:
        if os.path.splitext(f)[1] not in SOURCE_EXT:
            continue
        scanned += 1
        mine = owner_of(f, roots, targets)
        if f in targets:
            allowed, whose = linked(helpers[f] | {mine}, public), mine
        elif mine is not None and is_library_code(f, roots[mine]):
            allowed, whose = None, mine
        else:
            folder = os.path.dirname(f)
            while folder and folder not in programs:
                folder = os.path.dirname(folder)
            allowed = linked(programs.get(folder, ()), public) | ({mine} if mine else set())
            whose = f"the programs of {folder or '.'}/"
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
            lines = fh.read().splitlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = resolve(f, m.group(1), known)
            if "/internal/" in header:
                folder = header[:header.index("/internal/")]
                library = owner.get(folder, folder)
                if not (f.startswith(folder + "/") or library in helpers.get(f, ())):
                    internal.append(f"{f}:{number}: includes {header}, internal to {library}")
            theirs = owner_of(header, roots, targets)
            if theirs is None or theirs == mine:
                continue
            if allowed is not None:
                if theirs not in allowed:
                    upward.append(f"{f}:{number}: includes {header} of {theirs}, "
                                  f"which {whose} do not link" if whose.startswith("the ") else
                                  f"{f}:{number}: includes {header} of {theirs}, "
                                  f"which {whose} does not link")
                continue
            la, lb = layer_of(mine, table), layer_of(theirs, table)
            if la is not None and lb is not None and link_fault(mine, la, theirs, lb):
                upward.append(f"{f}:{number}: includes {header} of {describe(theirs, lb)}, "
                              f"not below {describe(mine, la)}")
    return internal, upward, scanned


def check(nodes, edges, sources=None):
    table = {}
    for layer, names in LAYERS.items():
        table.update((n, layer) for n in names)
    table.update((n, "apart") for n in APART)

    libs = {name for name, shape in nodes.values() if is_project_library(name, shape)}
    links = {}
    public = {}
    for a, b, style in edges:
        a, b = nodes[a][0], nodes[b][0]
        if a in libs and b in libs:
            links.setdefault(a, set()).add(b)
            if style != "dotted":
                public.setdefault(a, set()).add(b)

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

    private, above, scanned = (include_faults(sources, table, public) if sources is not None
                               else ([], [], 0))
    faults = ([f"{n}: library not in the layer table of scripts/check_layers.py" for n in unplaced]
              + ["cycle: " + " -> ".join(c) for c in loops] + upward + private + above)
    for line in faults:
        print(line)
    includes = ""
    if faults:
        if sources is not None:
            includes = (f", {count(len(private), 'include')} of another library's internal header"
                        f", {count(len(above), 'include')} of a library not below or not linked")
        print(f"library layers: FAILED, {len(libs)} libraries: {len(unplaced)} unplaced, "
              f"{count(len(loops), 'cycle')}, {count(len(upward), 'link')} not to a lower layer"
              + includes)
        return 1
    if sources is not None:
        includes = (f"; includes: {count(scanned, 'file')}, no include of another library's internal"
                    " header, none of a library not below or not linked")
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

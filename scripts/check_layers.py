#!/usr/bin/env python3
"""Checks every #include of our code against the build graph.

The graph is the one CMake configured: cmake/Layers.cmake writes BUILD/layers.json at the end of
configuration (each target of ours, its folder, sources, declared headers, link dependencies and
rules). The rules:

  - An `#include "..."` that names a file of ours must name a file of the including target or of
    a target it depends on: a target it links (PUBLIC or PRIVATE), and what those pass on (their
    PUBLIC and INTERFACE dependencies, not their PRIVATE ones), transitively. A program built
    from another target's objects ($<TARGET_OBJECTS:x>) depends on x.
  - A target's own files never include the prefixes of its TDP_FORBIDDEN_INCLUDES ("grpcpp/"),
    nor do the files of the targets it depends on.
  - Production code is every target linked into a shipped program (TDP_SHIPPED). Its files never
    lie in a test folder (`testing/`, `testdata/`, `test/`, `bench/`, or below `tests/`, `bench/`,
    `fuzz/`), never include a file of one, and never include gtest, gmock or benchmark headers.
  - A test fixture (a target marked TDP_TESTING) keeps its files in a `testing/` folder, and a
    file that includes gtest, gmock or benchmark headers is a test program's own source or lies
    in a test folder.
  - Every source file of ours belongs to a target. A file belongs to the targets that list it
    (SOURCES, or HDRS of tdp_library); a header `x.h` no target lists belongs to the targets of
    `x.cc` beside it, else to its package's one library (the folder's own CMakeLists.txt; one
    fixture library for a header in a test folder, one other library else). Files of a package
    that made no target in this configuration (benchmarks or fuzzers switched off) and files
    in a folder's TDP_NOT_BUILT are not read.
  - Our targets do not depend on each other in a cycle.

A generated "x.pb.h" or "x.grpc.pb.h" belongs to the target that generates "x.pb.cc".

With --print-graph the script prints the drawing of the targets of ours that are not test code
(docs/architecture.md holds it between the markers below); the check fails when the document's
drawing differs from the one the build gives, and --write-doc puts the current one in.

Usage: check_layers.py --build DIR [--root SRC] [--doc FILE] [--print-graph | --write-doc]
Exit status: 0 clean, 1 violations found, 2 the build graph could not be read.
"""

import argparse
import json
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx")
HEADER_SUFFIXES = (".h", ".hh", ".hpp", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
LIBRARY_TYPES = ("STATIC_LIBRARY", "SHARED_LIBRARY", "OBJECT_LIBRARY", "INTERFACE_LIBRARY")
TEST_FOLDERS = ("testing", "testdata", "test", "bench")
TEST_TREES = ("tests", "bench", "fuzz")
TEST_FRAMEWORK_PREFIXES = ("gtest/", "gmock/", "benchmark/")
GRAPH_BEGIN = "<!-- check_layers.py --write-doc: begin -->"
GRAPH_END = "<!-- check_layers.py --write-doc: end -->"


class GraphError(Exception):
    pass


def in_test_folder(path):
    parts = path.split("/")
    return parts[0] in TEST_TREES or any(p in TEST_FOLDERS for p in parts[:-1])


def in_testing_folder(path):
    return "testing" in path.split("/")[:-1]


class Target:
    def __init__(self, name, info, src_root, bin_root, root):
        self.name = name
        self.type = info["type"]
        self.dir = self._rel(info["dir"], src_root, root) or ""
        self.forbidden = list(info.get("forbidden", []))
        self.testing = "testing" in info.get("flags", [])
        self.shipped = "shipped" in info.get("flags", [])
        self.files = set()  # our files, relative to the tree root
        self.generated = set()  # generated headers, relative to the generated-code folder
        self.objects = set()  # targets whose objects this one is built from
        gen = os.path.join(bin_root, "gen") + "/"
        for s in info.get("sources", []):
            m = re.fullmatch(r"\$<TARGET_OBJECTS:([^>]+)>", s)
            if m:
                self.objects.add(m.group(1))
                continue
            if "$<" in s:
                continue
            full = os.path.normpath(os.path.join(info["dir"], s))
            if full.startswith(gen):
                m = re.fullmatch(r"(.*?)(\.grpc)?\.pb\.cc", full[len(gen):])
                if m:
                    self.generated.add(m.group(1) + (m.group(2) or "") + ".pb.h")
                continue
            rel = self._rel(full, src_root, root)
            if rel is not None:
                self.files.add(rel)
        for h in info.get("headers", []):
            rel = self._rel(os.path.normpath(os.path.join(info["dir"], h)), src_root, root)
            if rel is not None:
                self.files.add(rel)
        # Direct dependencies (all of them) and those passed on to dependents.
        self.links = {strip_link_only(x)[0] for x in info.get("links", []) + info.get("archived", [])}
        self.links |= self.objects
        self.interface = set()
        for x in info.get("interface", []):
            name_, private = strip_link_only(x)
            if private:
                self.links.add(name_)
            else:
                self.interface.add(name_)
        if self.type == "INTERFACE_LIBRARY":
            self.links |= self.interface
        if self.type == "OBJECT_LIBRARY":  # its users take its objects and what they need
            self.interface |= self.links

    @staticmethod
    def _rel(path, src_root, root):
        path = os.path.normpath(path)
        if path == src_root:
            return ""
        if not path.startswith(src_root + "/"):
            return None
        return path[len(src_root) + 1:]

    def is_library(self):
        return self.type in LIBRARY_TYPES

    def is_generated_only(self):
        return not self.files and bool(self.generated)


def strip_link_only(item):
    m = re.fullmatch(r"\$<LINK_ONLY:([^>]+)>", item)
    return (m.group(1), True) if m else (item, False)


class Graph:
    def __init__(self, build_dir, root=None):
        path = os.path.join(build_dir, "layers.json")
        try:
            with open(path, encoding="utf-8") as f:
                data = json.load(f)
        except OSError as e:
            raise GraphError(f"cannot read {path}: {e.strerror} (configure the build first)")
        except ValueError as e:
            raise GraphError(f"{path}: not JSON: {e}")
        try:
            src_root, bin_root = (os.path.normpath(p) for p in data["roots"])
            self.root = os.path.normpath(root) if root else src_root
            self.targets = {n: Target(n, info, src_root, bin_root, self.root)
                            for n, info in data["targets"].items()}
            self.not_built = {r for r in (Target._rel(p, src_root, self.root)
                                          for p in data.get("not_built", [])) if r}
        except (KeyError, TypeError, ValueError) as e:
            raise GraphError(f"{path}: not a graph written by cmake/Layers.cmake ({e})")
        for t in self.targets.values():
            t.links = {d for d in t.links if d in self.targets}
            t.interface = {d for d in t.interface if d in self.targets}
        self._usage = {}
        self._linked = {}

    def passed_on(self, name, seen=None):
        """The targets a dependent of `name` reaches through it, `name` included."""
        seen = set() if seen is None else seen
        if name in seen:
            return seen
        seen.add(name)
        for d in self.targets[name].interface:
            self.passed_on(d, seen)
        return seen

    def usage(self, name):
        """The targets whose files `name`'s files may include (itself included)."""
        if name not in self._usage:
            reach = {name}
            for d in self.targets[name].links:
                reach |= self.passed_on(d)
            self._usage[name] = reach
        return self._usage[name]

    def linked(self, name):
        """Every target linked into `name`, itself included."""
        if name not in self._linked:
            out, todo = set(), [name]
            while todo:
                n = todo.pop()
                if n not in out:
                    out.add(n)
                    todo.extend(self.targets[n].links)
            self._linked[name] = out
        return self._linked[name]

    def production(self):
        out = set()
        for t in self.targets.values():
            if t.shipped:
                out |= self.linked(t.name)
        return out

    def shipped(self):
        return sorted(t.name for t in self.targets.values() if t.shipped)


def list_files(root):
    """Our files, relative to root: git's view when root is a work tree, else a walk."""
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard"],
            capture_output=True, text=True, check=True).stdout
        top = subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, check=True).stdout.strip()
        if os.path.realpath(top) == os.path.realpath(root):
            return sorted(p for p in out.splitlines() if os.path.isfile(os.path.join(root, p)))
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        if dirpath == root:
            dirnames[:] = [d for d in dirnames if not re.match(r"^(build|out)", d)]
        for name in filenames:
            files.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    return sorted(files)


def package_of(path, lists):
    """The nearest folder above `path` that has a CMakeLists.txt ("" for the top)."""
    d = os.path.dirname(path)
    while d:
        if d + "/CMakeLists.txt" in lists:
            return d
        d = os.path.dirname(d)
    return ""


def assign_owners(graph, sources, lists):
    """{file: set of target names} for our source files, and the files not read."""
    owners = {}
    for t in graph.targets.values():
        for f in t.files:
            owners.setdefault(f, set()).add(t.name)
    by_stem = {}
    for f, names in owners.items():
        stem, ext = os.path.splitext(f)
        if ext not in HEADER_SUFFIXES:
            by_stem.setdefault(stem, set()).update(names)
    packages = {}
    for t in graph.targets.values():
        packages.setdefault(t.dir, []).append(t)
    skipped = set()
    for f in sources:
        if f in owners:
            continue
        pkg = package_of(f, lists)
        if f in graph.not_built or pkg not in packages:
            skipped.add(f)
            continue
        if not f.endswith(HEADER_SUFFIXES):
            continue
        stem = os.path.splitext(f)[0]
        if stem in by_stem:
            owners[f] = set(by_stem[stem])
            continue
        test = in_test_folder(f)
        libs = [t.name for t in packages[pkg]
                if t.is_library() and not t.is_generated_only() and t.testing == test]
        if len(libs) == 1:
            owners[f] = {libs[0]}
    return owners, skipped


def resolve(include, includer, files, generated):
    """(file of ours, or None; generated header's owners, or None) for `#include "include"`."""
    inc = os.path.normpath(include).replace(os.sep, "/")
    if inc in files:
        return inc, None
    sibling = os.path.normpath(os.path.join(os.path.dirname(includer), include)).replace(os.sep, "/")
    if sibling in files:
        return sibling, None
    if inc in generated:
        return None, generated[inc]
    return None, None


def strongly_connected(nodes, edges):
    """Tarjan's algorithm; returns the components of more than one node."""
    index, low, stack, on_stack, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return out


def names(targets):
    return ", ".join(sorted(targets))


def check(graph):
    """Returns (problems, number of files read, number of includes of our code)."""
    root = graph.root
    all_files = list_files(root)
    files = set(all_files)
    lists = {p for p in all_files if os.path.basename(p) == "CMakeLists.txt"}
    sources = [p for p in all_files if p.endswith(SOURCE_SUFFIXES)]
    owners, skipped = assign_owners(graph, sources, lists)
    generated = {}
    for t in graph.targets.values():
        for g in t.generated:
            generated.setdefault(g, set()).add(t.name)
    production = graph.production()
    shipped = names(graph.shipped())
    problems = []
    count = 0

    for comp in strongly_connected(set(graph.targets),
                                   {n: t.links for n, t in graph.targets.items()}):
        problems.append(f"targets depend on each other in a cycle: {', '.join(comp)}")

    for t in sorted(graph.targets.values(), key=lambda t: t.name):
        for f in sorted(t.files):
            if t.testing and not in_testing_folder(f):
                problems.append(f"{f}: file of the test fixture {t.name} outside a testing/ folder")
            if t.name in production and in_test_folder(f):
                problems.append(f"{f}: test code in {t.name}, which is linked into {shipped}")

    read = 0
    seen_includes = []  # (file, line, include, owners)
    for path in sources:
        if path in skipped:
            continue
        mine = owners.get(path)
        if not mine:
            problems.append(f"{path}: belongs to no target (name it in a target's SRCS or HDRS)")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
        except OSError as e:
            problems.append(f"{path}: cannot read: {e.strerror}")
            continue
        read += 1
        in_production = sorted(mine & production)
        for lineno, line in enumerate(text, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            quoted, include = m.group(1) == '"', m.group(2)
            seen_includes.append((path, lineno, include, mine))
            shown = f'"{include}"' if quoted else f"<{include}>"
            where = f"{path}:{lineno}: includes {shown}"
            for name in sorted(mine):
                for prefix in graph.targets[name].forbidden:
                    if include.startswith(prefix):
                        problems.append(f"{where}: {name} may not include {prefix} "
                                        "(TDP_FORBIDDEN_INCLUDES)")
            if include.startswith(TEST_FRAMEWORK_PREFIXES) and not in_test_folder(path) \
                    and not all(graph.targets[n].type == "EXECUTABLE" for n in mine):
                problems.append(f"{where}: a test helper outside a testing/ folder (of {names(mine)})")
            if in_production:
                for prefix in TEST_FRAMEWORK_PREFIXES:
                    if include.startswith(prefix):
                        problems.append(f"{where}: test framework header in production code "
                                        f"({names(in_production)}, linked into {shipped})")
            if not quoted:
                continue
            target, gen_owners = resolve(include, path, files, generated)
            if target is None and gen_owners is None:
                continue  # system and third-party headers
            if target is not None:
                if target in skipped:
                    continue
                to = owners.get(target)
                if not to:
                    if not target.endswith(SOURCE_SUFFIXES):
                        problems.append(f"{where} ({target}), which belongs to no target")
                    continue
                if in_production and in_test_folder(target):
                    problems.append(f"{where}: test code ({target}) in production code "
                                    f"({names(in_production)}, linked into {shipped})")
                    continue
            else:
                to = gen_owners
            count += 1
            for name in sorted(mine):
                if not to & graph.usage(name):
                    problems.append(f"{where} of {names(to)}: {name} does not depend on it")
    # A forbidden prefix stays out of what the target's files can include, too.
    for t in sorted(graph.targets.values(), key=lambda t: t.name):
        if not t.forbidden:
            continue
        reach = graph.usage(t.name) - {t.name}
        for path, lineno, include, mine in seen_includes:
            via = mine & reach
            if via and t.name not in mine:
                for prefix in t.forbidden:
                    if include.startswith(prefix):
                        problems.append(f"{path}:{lineno}: includes {include} in {names(via)}, "
                                        f"which {t.name} depends on but may not include {prefix}")
    return problems, read, count


def stacks_of(graph, drawn, tops):
    """Places every drawn target: in the stack that names it or the one stack whose targets link
    it; a target that several stacks link is a shared helper, one that none links is the entry."""
    reach = {}
    for label, members in tops.items():
        r = set()
        for m in members:
            if m in graph.targets:
                r |= graph.linked(m)
        reach[label] = r
    placed = {}
    for n in drawn:
        named = [label for label, members in tops.items() if n in members]
        where = named or [label for label, r in reach.items() if n in r]
        placed[n] = where[0] if len(where) == 1 else ("shared helpers" if where else "entry")
    return placed


def print_graph(graph, tops):
    """The drawing: a Mermaid chart of our targets that are not test code."""
    test_owned = set()
    for t in graph.targets.values():
        if t.testing or in_test_folder(t.dir + "/x") or (t.type == "EXECUTABLE" and not t.shipped):
            test_owned.add(t.name)
    drawn = sorted(n for n, t in graph.targets.items()
                   if n not in test_owned and (t.is_library() or t.shipped))
    drawn_set = set(drawn)
    placed = stacks_of(graph, drawn, tops)
    # Edges of the transitive reduction among the targets outside the shared helpers.
    core = {n for n in drawn if placed[n] != "shared helpers"}
    edges = {}
    for n in core:
        direct = {d for d in graph.targets[n].links if d in core}
        below = set()
        for d in direct:
            below |= graph.linked(d) - {d}
        edges[n] = sorted(direct - below)
    ident = {n: re.sub(r"[^A-Za-z0-9_]", "_", n) for n in drawn_set}
    out = ["```mermaid", "flowchart TB"]
    order = ["entry"] + list(tops) + ["shared helpers"]
    for i, label in enumerate(order):
        members = [n for n in drawn if placed[n] == label]
        if not members:
            continue
        out.append(f'  subgraph s{i}["{label}"]')
        out.extend(f"    {ident[n]}[{n}]" for n in members)
        out.append("  end")
    for n in sorted(core):
        for d in edges[n]:
            out.append(f"  {ident[n]} --> {ident[d]}")
    out.append("```")
    return "\n".join(out) + "\n"


def read_tops(doc_text):
    """The stacks named in the document: lines `- stack <label>: target, target` in the block."""
    tops = {}
    for m in re.finditer(r"^- stack ([^:\n]+): (.+)$", doc_text, re.M):
        tops[m.group(1).strip()] = [x.strip(" `") for x in m.group(2).split(",")]
    return tops


def doc_block(text):
    b, e = text.find(GRAPH_BEGIN), text.find(GRAPH_END)
    if b < 0 or e < b:
        return None
    return b + len(GRAPH_BEGIN) + 1, e


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="a configured build folder")
    parser.add_argument("--root", help="the source tree (default: the build's own)")
    parser.add_argument("--doc", help="the document holding the drawing "
                                      "(default: ROOT/docs/architecture.md)")
    action = parser.add_mutually_exclusive_group()
    action.add_argument("--print-graph", action="store_true", help="print the drawing")
    action.add_argument("--write-doc", action="store_true", help="put the drawing in the doc")
    args = parser.parse_args(argv)
    try:
        graph = Graph(args.build, args.root)
    except GraphError as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    doc = args.doc or os.path.join(graph.root, "docs", "architecture.md")
    try:
        with open(doc, encoding="utf-8") as f:
            doc_text = f.read()
    except OSError as e:
        print(f"check_layers: cannot read {doc}: {e.strerror}", file=sys.stderr)
        return 2
    span = doc_block(doc_text)
    if span is None:
        print(f"check_layers: {doc}: no drawing between {GRAPH_BEGIN} and {GRAPH_END}",
              file=sys.stderr)
        return 2
    tops = read_tops(doc_text[span[0]:span[1]])
    unknown = sorted(m for ms in tops.values() for m in ms if m not in graph.targets)
    if not tops or unknown:
        print(f"check_layers: {doc}: the drawing's stacks name no targets or unknown ones: "
              f"{', '.join(unknown)}", file=sys.stderr)
        return 2
    stack_lines = "".join(f"- stack {label}: {', '.join(ms)}\n" for label, ms in tops.items())
    drawing = stack_lines + "\n" + print_graph(graph, tops)
    if args.print_graph:
        print(drawing, end="")
        return 0
    if args.write_doc:
        with open(doc, "w", encoding="utf-8") as f:
            f.write(doc_text[:span[0]] + drawing + doc_text[span[1]:])
        return 0
    problems, nfiles, nincludes = check(graph)
    if doc_text[span[0]:span[1]] != drawing:
        problems.append(f"{os.path.relpath(doc, graph.root)}: the drawing differs from the build "
                        f"graph; run scripts/check_layers.py --build {args.build} --write-doc")
    for p in problems:
        print(p)
    sys.stdout.flush()
    if problems:
        print(f"check_layers: {len(problems)} problem(s) in {nfiles} files", file=sys.stderr)
        return 1
    print(f"check_layers: {nfiles} files, {nincludes} includes of our code, "
          f"{len(graph.targets)} targets: every include within its target's dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""Checks that every #include "..." of our code goes up the layer table, never down.

The table is the one in docs/architecture.md (section "Layers"), read from there on every run,
so the documentation and the check cannot disagree. Its rows are the layers, lowest first; each
backticked entry of the "Folders" column is

  - a folder (`logging/` or `helper/fault`): every file below it,
  - a file (`dbplugin/database.h`),
  - a pattern with `*` (`dbplugin/databasemiddleware.*`; `*` stays within one path component),
  - an entry starting with `**/` (`**/*_test.cc`, `**/testdata/`): that file name or folder
    anywhere in the tree.

A file belongs to the row of its `**/` entry if one matches, else to the row of the longest
matching entry (so a single file can sit in another layer than its folder). A file may include
files of its own layer and of every layer above it. Within one layer (the last row excepted),
the entries must not include each other in a cycle. Every file of ours must belong to a layer.

An include is resolved against the tree root, then against the including file's folder; a
generated "x.pb.h" or "x.grpc.pb.h" belongs where its "x.proto" is. Anything else (system and
third-party headers) is not checked.

Usage: check_layers.py [--root DIR] [--doc FILE] [--print-table]
Exit status: 0 clean, 1 violations found, 2 the table could not be read.
"""

import argparse
import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".inc", ".c", ".cc", ".cpp", ".cxx")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
ENTRY_RE = re.compile(r"`([^`]+)`")


class TableError(Exception):
    pass


class Entry:
    """One backticked entry of the table, with the layer (row index) it puts files in."""

    def __init__(self, text, row):
        self.text = text
        self.row = row
        self.anywhere = text.startswith("**/")
        body = text[3:] if self.anywhere else text
        self.folder = body.endswith("/")
        body = body.rstrip("/")
        if not body or body.startswith("/") or ".." in body.split("/"):
            raise TableError(f"entry `{text}` is not a relative path")
        self.body = body
        self.specificity = len(body.split("*", 1)[0])
        if "*" in body:
            parts = [re.escape(p) for p in body.split("*")]
            self.pattern = re.compile("[^/]*".join(parts) + ("(/.*)?" if self.folder else "") + "$")
        else:
            self.pattern = None

    def matches(self, path):
        if self.anywhere:
            components = path.split("/")
            if self.folder:  # a folder of that name at any depth (not the file's own name)
                return any(self._match_one(c) for c in components[:-1])
            return self._match_one(components[-1])
        if self.pattern:
            return bool(self.pattern.match(path))
        return path == self.body or path.startswith(self.body + "/")

    def _match_one(self, component):
        if self.pattern:
            return bool(self.pattern.match(component))
        return component == self.body


def read_table(doc_path):
    """Returns [(layer name, [Entry, ...]), ...] from the "Layers" section of the document."""
    try:
        with open(doc_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise TableError(f"cannot read {doc_path}: {e.strerror}")
    start = next((i for i, l in enumerate(lines) if re.match(r"^#+\s+Layers\s*$", l)), None)
    if start is None:
        raise TableError(f'{doc_path}: no "Layers" section')
    rows = []
    header = None
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if not line.startswith("|"):
            if rows:
                break
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = [c.lower() for c in cells]
            if "layer" not in header or "folders" not in header:
                raise TableError(f'{doc_path}: the layer table needs "Layer" and "Folders" columns')
            continue
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue
        name = cells[header.index("layer")]
        entries = ENTRY_RE.findall(cells[header.index("folders")])
        if not name or not entries:
            raise TableError(f"{doc_path}: layer row without a name or entries: {line}")
        rows.append((name, [Entry(e, len(rows)) for e in entries]))
    if not rows:
        raise TableError(f"{doc_path}: the Layers section has no table")
    return rows


def list_files(root):
    """Our source files, relative to root: git's view when root is a work tree, else a walk."""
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


def layer_entry(rows, path):
    """The entry that places `path`, or None."""
    best = None
    for _, entries in rows:
        for e in entries:
            if not e.matches(path):
                continue
            if e.anywhere:
                if best is None or not best.anywhere:
                    best = e
            elif best is None or (not best.anywhere and e.specificity > best.specificity):
                best = e
    return best


def resolve(include, includer, files, protos):
    """The path of our file named by `#include "include"` in `includer`, or None."""
    inc = os.path.normpath(include).replace(os.sep, "/")
    if inc in files:
        return inc
    sibling = os.path.normpath(os.path.join(os.path.dirname(includer), include)).replace(os.sep, "/")
    if sibling in files:
        return sibling
    m = re.match(r"^(.*?)(\.grpc)?\.pb\.h$", inc)
    if m:
        stem = m.group(1) + ".proto"
        found = [p for p in protos if p == stem or p.endswith("/" + stem)]
        if len(found) == 1:
            return found[0]
    return None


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


def check(root, rows):
    """Returns (problems, number of files, number of includes of our code)."""
    all_files = list_files(root)
    files = set(all_files)
    protos = [p for p in all_files if p.endswith(".proto")]
    sources = [p for p in all_files if p.endswith(SOURCE_SUFFIXES)]
    problems = []
    edges = {}  # (row) -> {entry text -> {entry text -> first "file:line"}}
    count = 0
    for path in sources:
        src = layer_entry(rows, path)
        if src is None:
            problems.append(f"{path}: belongs to no layer of the table")
            continue
        try:
            with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                text = f.read().splitlines()
        except OSError as e:
            problems.append(f"{path}: cannot read: {e.strerror}")
            continue
        for lineno, line in enumerate(text, 1):
            m = INCLUDE_RE.match(line)
            if not m:
                continue
            target = resolve(m.group(1), path, files, protos)
            if target is None:
                continue
            dst = layer_entry(rows, target)
            if dst is None:
                if not target.endswith(SOURCE_SUFFIXES):
                    problems.append(f'{path}:{lineno}: includes "{m.group(1)}" ({target}), '
                                    "which belongs to no layer of the table")
                continue  # a source file without a layer is reported on its own
            count += 1
            if dst.row > src.row:
                problems.append(
                    f'{path}:{lineno}: includes "{m.group(1)}": layer "{rows[src.row][0]}" '
                    f'may not include layer "{rows[dst.row][0]}" (below it in the table)')
            elif dst.row == src.row and dst.text != src.text:
                layer = edges.setdefault(src.row, {})
                layer.setdefault(src.text, {}).setdefault(dst.text, f"{path}:{lineno}")
    for row, graph in sorted(edges.items()):
        if row == len(rows) - 1:
            continue
        nodes = set(graph) | {d for ds in graph.values() for d in ds}
        for comp in strongly_connected(nodes, {k: set(v) for k, v in graph.items()}):
            members = set(comp)
            witnesses = [f"{a} -> {b} ({where})" for a in comp
                         for b, where in sorted(graph.get(a, {}).items()) if b in members]
            problems.append(f'cycle inside layer "{rows[row][0]}" between '
                            f"{', '.join(comp)}: " + "; ".join(witnesses))
    return problems, len(sources), count


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       os.pardir),
                        help="the source tree (default: this script's repository)")
    parser.add_argument("--doc", help="the document holding the table "
                                      "(default: ROOT/docs/architecture.md)")
    parser.add_argument("--print-table", action="store_true", help="print the table as read")
    args = parser.parse_args(argv)
    root = os.path.normpath(args.root)
    doc = args.doc or os.path.join(root, "docs", "architecture.md")
    try:
        rows = read_table(doc)
    except TableError as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    if args.print_table:
        for i, (name, entries) in enumerate(rows, 1):
            print(f"{i:2d} {name}: {' '.join(e.text for e in entries)}")
    problems, nfiles, nincludes = check(root, rows)
    for p in problems:
        print(p)
    sys.stdout.flush()
    if problems:
        print(f"check_layers: {len(problems)} problem(s) in {nfiles} files "
              f"(table: {os.path.relpath(doc, root)})", file=sys.stderr)
        return 1
    print(f"check_layers: {nfiles} files, {nincludes} includes of our code, "
          f"{len(rows)} layers: all go up the table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

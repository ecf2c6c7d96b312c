#!/usr/bin/env python3
"""Tests of check_layers.py.

Small trees with a build graph written by hand (as cmake/Layers.cmake writes it), and, given
--build DIR of a configured build, copies of this source tree checked against that build's
graph, clean and with planted includes.

Usage: check_layers_test.py [--build DIR] [unittest options]
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")
REPO = os.path.normpath(os.path.join(os.path.dirname(SCRIPT), os.pardir))
BUILD = None  # set from --build

DOC = """# Architecture

## Layers

<!-- check_layers.py --write-doc: begin -->
- stack lower: mid
<!-- check_layers.py --write-doc: end -->
"""


def lib(directory, sources=(), headers=(), links=(), private=(), forbidden=(), flags=()):
    """A library as CMake records it: PRIVATE dependencies are $<LINK_ONLY:...> to dependents."""
    interface = list(links) + [f"$<LINK_ONLY:{p}>" for p in private]
    kind = "STATIC_LIBRARY" if sources else "INTERFACE_LIBRARY"
    return {"type": kind, "dir": directory, "sources": list(sources), "headers": list(headers),
            "links": list(links) + list(private) if sources else [], "interface": interface,
            "archived": [], "forbidden": list(forbidden), "flags": list(flags)}


def exe(directory, sources, links, flags=()):
    return {"type": "EXECUTABLE", "dir": directory, "sources": list(sources), "headers": [],
            "links": list(links), "interface": [], "archived": [], "forbidden": [],
            "flags": list(flags)}


# A shipped program `app` over `mid`, which uses `base` publicly and `priv` privately; a test of
# `mid` with its fixture; a database library that never includes gRPC; generated code.
TARGETS = {
    "base": lib("base", ["base.cc"]),
    "priv": lib("priv", ["priv.cc"]),
    "proto": lib("proto", ["@BIN@/gen/p/msg.pb.cc"]),
    "mid": lib("mid", ["mid.cc"], links=["base", "proto"], private=["priv"]),
    "mid_testing": lib("mid", headers=["testing/fake.h"], links=["mid"], flags=["testing"]),
    "mid_test": exe("mid", ["mid_test.cc"], ["mid", "mid_testing", "GTest::gtest_main"]),
    "db": lib("db", ["db.cc"], links=["base", "gRPC::grpc++"], forbidden=["grpcpp/", "grpc/"]),
    "app": exe("app", ["main.cc"], ["mid", "db"], flags=["shipped"]),
}

FILES = {
    "base/CMakeLists.txt": "", "priv/CMakeLists.txt": "", "proto/CMakeLists.txt": "",
    "mid/CMakeLists.txt": "", "db/CMakeLists.txt": "", "app/CMakeLists.txt": "",
    "base/base.h": "#pragma once\n",
    "base/base.cc": '#include "base/base.h"\n',
    "base/extra.h": "#pragma once\n",  # the package's one library holds it
    "priv/priv.h": "#pragma once\n",
    "priv/priv.cc": '#include "priv/priv.h"\n',
    "proto/msg.proto": "",
    "mid/mid.h": '#include "base/base.h"\n#include "p/msg.pb.h"\n',
    "mid/mid.cc": '#include "mid/mid.h"\n#include "priv/priv.h"\n#include <vector>\n',
    "mid/testing/fake.h": '#include <gtest/gtest.h>\n#include "mid/mid.h"\n',
    "mid/mid_test.cc": '#include <gtest/gtest.h>\n#include "mid/testing/fake.h"\n',
    "db/db.h": "#pragma once\n",
    "db/db.cc": '#include "db/db.h"\n#include "base/extra.h"\n',
    "app/main.cc": '#include "mid/mid.h"\n#include "base/base.h"\n#include "db/db.h"\n',
    "bench/CMakeLists.txt": "",  # a package that made no target in this configuration
    "bench/x_bench.cc": '#include "priv/priv.h"\n',
}


def run_check(root, build, *extra):
    p = subprocess.run([sys.executable, SCRIPT, "--build", build, "--root", root, *extra],
                       capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def write_graph(src, bin_, targets, not_built=()):
    graph = {"roots": [src, bin_], "not_built": [os.path.join(src, p) for p in not_built],
             "targets": {}}
    for name, info in targets.items():
        info = json.loads(json.dumps(info).replace("@BIN@", bin_))
        info["dir"] = os.path.join(src, info["dir"])
        graph["targets"][name] = info
    os.makedirs(bin_, exist_ok=True)
    with open(os.path.join(bin_, "layers.json"), "w") as f:
        json.dump(graph, f)


def run_tree(files=None, targets=None, not_built=(), drawn_from=None, doc=DOC, *extra):
    """Checks a small tree whose drawing is that of `drawn_from` (default: `targets`; None
    with doc given: the doc as it is). Returns (exit status, output)."""
    files = FILES if files is None else files
    targets = TARGETS if targets is None else targets
    with tempfile.TemporaryDirectory() as tmp:
        src, bin_ = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        for path, text in {**files, "docs/architecture.md": doc}.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        if drawn_from != "as is":
            write_graph(src, bin_, drawn_from or targets)
            rc, out = run_check(src, bin_, "--write-doc")
            if rc != 0:
                return rc, out
        write_graph(src, bin_, targets, not_built)
        return run_check(src, bin_, *extra)


def with_targets(**changes):
    return {**TARGETS, **changes}


class SmallTreeTest(unittest.TestCase):
    def test_includes_within_dependencies_pass(self):
        cases = {
            "the tree as it is": {},
            "a header beside no source, of its package's one library": {
                "base/base.cc": '#include "base/extra.h"\n'},
            "relative to the includer": {"mid/mid.cc": '#include "mid.h"\n'},
            "system, third-party and unknown headers": {
                "priv/priv.cc": '#include <string>\n#include "absl/strings/str_cat.h"\n'
                                '#include "nothing/here.h"\n'},
            "a commented-out include": {"base/base.cc": '// #include "mid/mid.h"\n'},
            "a file of a package without targets here is not read": {
                "bench/y_bench.cc": '#include "mid/testing/fake.h"\n'},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                rc, out = run_tree({**FILES, **extra})
                self.assertEqual(rc, 0, out)
                self.assertIn("every include within its target's dependencies", out)

    def test_violations_name_file_line_and_rule(self):
        cases = {
            "a target it does not depend on": (
                {"base/base.cc": '#include <string>\n\n#include "mid/mid.h"\n'}, {},
                'base/base.cc:3: includes "mid/mid.h" of mid: base does not depend on it'),
            "a private dependency of a dependency": (
                {"app/main.cc": '#include "priv/priv.h"\n'}, {},
                'app/main.cc:1: includes "priv/priv.h" of priv: app does not depend on it'),
            "relative include resolved to its folder": (
                {"base/base.cc": '#include "../mid/mid.h"\n'}, {},
                'includes "../mid/mid.h" of mid: base does not depend on it'),
            "a generated header of a target not depended on": (
                {"db/db.cc": '#include "p/msg.pb.h"\n'}, {},
                'db/db.cc:1: includes "p/msg.pb.h" of proto: db does not depend on it'),
            "a forbidden prefix, quoted or not": (
                {"db/db.cc": '#include "grpcpp/grpcpp.h"\n#include <grpc/grpc.h>\n'}, {},
                "db/db.cc:2: includes <grpc/grpc.h>: db may not include grpc/"),
            "a forbidden prefix in a dependency": (
                {"base/base.h": "#include <grpcpp/grpcpp.h>\n"}, {},
                "base/base.h:1: includes grpcpp/grpcpp.h in base, which db depends on but may "
                "not include grpcpp/"),
            "production code includes a fixture": (
                {"mid/mid.cc": '#include "mid/testing/fake.h"\n'}, {},
                'mid/mid.cc:1: includes "mid/testing/fake.h": test code (mid/testing/fake.h) '
                "in production code (mid, linked into app)"),
            "production code includes gtest": (
                {"priv/priv.cc": "#include <gtest/gtest.h>\n"}, {},
                "priv/priv.cc:1: includes <gtest/gtest.h>: test framework header in production "
                "code (priv, linked into app)"),
            "a fixture outside testing/": (
                {"mid/fake.h": '#include "gtest/gtest.h"\n'},
                {"mid_testing": lib("mid", headers=["fake.h"], links=["mid"],
                                    flags=["testing"])},
                "mid/fake.h: file of the test fixture mid_testing outside a testing/ folder"),
            "a test helper with gtest beside production code": (
                {"base/helper.h": "#include <gmock/gmock.h>\n"}, {},
                "base/helper.h:1: includes <gmock/gmock.h>: a test helper outside a testing/ "
                "folder (of base)"),
            "production code in a test folder": (
                {"priv/testing/util.cc": ""},
                {"priv": lib("priv", ["priv.cc", "testing/util.cc"])},
                "priv/testing/util.cc: test code in priv, which is linked into app"),
            "a file in no target": (
                {"mid/other.cc": ""}, {},
                "mid/other.cc: belongs to no target"),
            "a header in a package of two libraries": (
                {"mid/shared.h": "#pragma once\n"},
                {"mid_more": lib("mid", ["more.cc"])},
                "mid/shared.h: belongs to no target"),
            "a cycle of targets": (
                {}, {"base": lib("base", ["base.cc"], links=["mid"])},
                "targets depend on each other in a cycle: base, mid"),
        }
        for name, (extra, targets, expected) in cases.items():
            with self.subTest(name):
                rc, out = run_tree({**FILES, **extra}, with_targets(**targets))
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_not_built_files_are_not_read(self):
        files = {**FILES, "base/check.cc": '#include "mid/mid.h"\n'}
        self.assertEqual(run_tree(files)[0], 1)
        rc, out = run_tree(files, not_built=["base/check.cc"])
        self.assertEqual(rc, 0, out)

    def test_a_drawing_of_another_graph_fails(self):
        cases = {
            "a dependency more": with_targets(
                priv=lib("priv", ["priv.cc"], links=["base"])),
            "a library more": with_targets(extra=lib("base", ["extra.cc"])),
            "a stack's member elsewhere": with_targets(
                app=exe("app", ["main.cc"], ["mid", "db", "priv"], flags=["shipped"]),
                mid=lib("mid", ["mid.cc"], links=["base", "proto"])),
        }
        for name, drawn_from in cases.items():
            with self.subTest(name):
                rc, out = run_tree(drawn_from=drawn_from)
                self.assertEqual(rc, 1, out)
                self.assertIn("docs/architecture.md: the drawing differs from the build graph",
                              out)
        stale = DOC.replace("- stack lower: mid\n", "- stack lower: mid\n\nold drawing\n")
        rc, out = run_tree(drawn_from="as is", doc=stale)
        self.assertEqual(rc, 1, out)
        self.assertIn("the drawing differs from the build graph", out)

    def test_the_drawing_places_stacks_shared_helpers_and_entry(self):
        targets = with_targets(db=lib("db", ["db.cc"], links=["base"]))
        doc = DOC.replace("- stack lower: mid\n", "- stack lower: mid\n- stack data: db\n")
        with tempfile.TemporaryDirectory() as tmp:
            src, bin_ = os.path.join(tmp, "src"), os.path.join(tmp, "build")
            os.makedirs(os.path.join(src, "docs"))
            with open(os.path.join(src, "docs", "architecture.md"), "w") as f:
                f.write(doc)
            write_graph(src, bin_, targets)
            rc, out = run_check(src, bin_, "--print-graph")
        self.assertEqual(rc, 0, out)
        group = {}
        current = None
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("subgraph"):
                current = line.split('"')[1]
            elif line == "end":
                current = None
            elif current:
                group[line.split("[")[0]] = current
        self.assertEqual(group, {"app": "entry", "mid": "lower", "priv": "lower",
                                 "proto": "lower", "db": "data", "base": "shared helpers"})
        self.assertIn("app --> db", out)
        self.assertIn("mid --> priv", out)
        self.assertNotIn("--> base", out)  # shared helpers: no edges drawn

    def test_an_unreadable_graph_is_an_error_of_its_own(self):
        with tempfile.TemporaryDirectory() as tmp:
            rc, out = run_check(tmp, os.path.join(tmp, "nothing"))
            self.assertEqual(rc, 2, out)
            self.assertIn("configure the build first", out)
            with open(os.path.join(tmp, "layers.json"), "w") as f:
                f.write("{}")
            rc, out = run_check(tmp, tmp)
            self.assertEqual(rc, 2, out)
            self.assertIn("not a graph written by cmake/Layers.cmake", out)


@unittest.skipIf(BUILD is None and "--build" not in sys.argv, "needs --build DIR")
class PlantedIncludeTest(unittest.TestCase):
    """This tree against its own build graph: clean, then with one include planted at a time."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.copy = os.path.join(cls.tmp.name, "src")
        files = subprocess.run(["git", "-C", REPO, "ls-files", "--cached", "--others",
                                "--exclude-standard"], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        for path in files:
            if os.path.isfile(os.path.join(REPO, path)):
                os.makedirs(os.path.dirname(os.path.join(cls.copy, path)), exist_ok=True)
                shutil.copy2(os.path.join(REPO, path), os.path.join(cls.copy, path))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def plant(self, path, line):
        full = os.path.join(self.copy, path)
        with open(full) as f:
            original = f.read()
        def write(text):
            with open(full, "w") as f:
                f.write(text)

        self.addCleanup(write, original)
        write(line + "\n" + original)

    def test_the_tree_is_clean(self):
        rc, out = run_check(self.copy, BUILD)
        self.assertEqual(rc, 0, out)

    def test_planted_includes_fail(self):
        cases = {
            "the framework includes the backend": (
                "pluginframework/server.cc", '#include "oracle/oracle.h"',
                'pluginframework/server.cc:1: includes "oracle/oracle.h" of oracle: '
                "pluginframework does not depend on it"),
            "the multiplexer includes the backend": (
                "muxer/session.cc", '#include "oracle/oracle.h"',
                'muxer/session.cc:1: includes "oracle/oracle.h" of oracle: '
                "muxer does not depend on it"),
            "the backend includes gRPC": (
                "oracle/oracle.cc", '#include "grpcpp/grpcpp.h"',
                'oracle/oracle.cc:1: includes "grpcpp/grpcpp.h": oracle may not include grpcpp/'),
            "the driver includes the stand-in fixture": (
                "sql/oci8/oci8.cc", '#include "sql/oci8/testing/standin_fixture.h"',
                'sql/oci8/oci8.cc:1: includes "sql/oci8/testing/standin_fixture.h": test code '
                "(sql/oci8/testing/standin_fixture.h) in production code (oci8, linked into "
                "dbplugin_host, oracle_database_plugin)"),
        }
        for name, (path, line, expected) in cases.items():
            with self.subTest(name):
                self.plant(path, line)
                rc, out = run_check(self.copy, BUILD)
                self.doCleanups()
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)


if __name__ == "__main__":
    if "--build" in sys.argv:
        i = sys.argv.index("--build")
        BUILD = os.path.abspath(sys.argv[i + 1])
        del sys.argv[i:i + 2]
    unittest.main()

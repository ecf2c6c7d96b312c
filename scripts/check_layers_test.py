#!/usr/bin/env python3
"""Runs check_layers.py on small trees made in a temporary folder, each with its own table."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# Lowest layer first. `proto/contract.h` sits above `mid/` although its folder sits below it.
TABLE = """# Architecture

## Layers

| Layer | Folders | Holds |
|---|---|---|
| base | `base/err`, `base/ctx`, `base/one.h` | leaves |
| contract | `proto/contract.h`, `proto/records.*` | a file and a pattern in their own layer |
| mid | `mid/` | over base and contract |
| protocol | `proto/` | the rest of proto |
| tools | `tools/`, `**/*_test.cc`, `**/testdata/` | may include anything |

## Next section

| Layer | Folders | Holds |
|---|---|---|
| ignored | `mid/` | not the layer table |
"""


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "architecture.md"), "w") as f:
            f.write(table)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, "--root", root],
                           capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


# Every tree has these; each case adds the file under test.
BASE_FILES = {
    "base/err/err.h": "#pragma once\n",
    "base/ctx/ctx.h": '#include "base/err/err.h"\n',
    "base/one.h": "#pragma once\n",
    "proto/contract.h": '#include "base/err/err.h"\n',
    "proto/records.h": "#pragma once\n",
    "proto/wire.h": '#include "proto/contract.h"\n#include "mid/mid.h"\n',
    "mid/mid.h": '#include "proto/contract.h"\n',
    "tools/tool.cc": '#include "proto/wire.h"\n',
}


class LayerCheckTest(unittest.TestCase):
    def test_allowed_includes_pass(self):
        cases = {
            "same layer, other folder": {"base/ctx/ctx.cc": '#include "base/err/err.h"\n'},
            "a layer above": {"mid/mid.cc": '#include "mid/mid.h"\n#include "base/ctx/ctx.h"\n'},
            "a single file above its folder's layer": {"mid/a.cc": '#include "proto/contract.h"\n'},
            "a pattern above its folder's layer": {"mid/b.cc": '#include "proto/records.h"\n'},
            "relative to the includer": {"mid/c.cc": '#include "mid.h"\n'},
            "a test beside the code includes tools": {
                "base/err/err_test.cc": '#include "tools/tool.h"\n', "tools/tool.h": ""},
            "a fixture folder at any depth": {
                "base/err/testdata/fake.h": '#include "mid/mid.h"\n'},
            "system, third-party and unknown headers": {
                "base/err/err.cc": '#include <string>\n#include "gtest/gtest.h"\n'
                                   '#include "nothing/here.h"\n'},
            "commented-out include": {"base/err/x.cc": '// #include "mid/mid.h"\n'},
        }
        for name, extra in cases.items():
            with self.subTest(name):
                rc, out = run({**BASE_FILES, **extra})
                self.assertEqual(rc, 0, out)
                self.assertIn("all go up the table", out)

    def test_forbidden_includes_fail_naming_file_line_and_layers(self):
        cases = {
            "base includes mid": (
                {"base/err/err.cc": '#include <string>\n\n#include "mid/mid.h"\n'},
                'base/err/err.cc:3: includes "mid/mid.h": layer "base" may not include layer "mid"'),
            "mid includes the rest of its file's folder": (
                {"mid/d.cc": '#include "proto/wire.h"\n'},
                'mid/d.cc:1: includes "proto/wire.h": layer "mid" may not include layer '
                '"protocol"'),
            "a single-file layer includes below it": (
                {"proto/contract.h": '#include "mid/mid.h"\n'},
                'proto/contract.h:1: includes "mid/mid.h": layer "contract" may not include '
                'layer "mid"'),
            "relative include resolved to its folder": (
                {"base/one.h": "#pragma once\n", "base/err/up.h": '#include "../../mid/mid.h"\n'},
                'base/err/up.h:1: includes "../../mid/mid.h": layer "base" may not include '
                'layer "mid"'),
            "code includes tools": (
                {"proto/x.cc": '#include "tools/tool.cc"\n'},
                'proto/x.cc:1: includes "tools/tool.cc": layer "protocol" may not include '
                'layer "tools"'),
            "a generated header is where its schema is": (
                {"proto/msg.proto": "", "base/err/p.cc": '#include "msg.pb.h"\n'},
                'base/err/p.cc:1: includes "msg.pb.h": layer "base" may not include layer '
                '"protocol"'),
            "a file in no layer": (
                {"stray/x.cc": ""}, "stray/x.cc: belongs to no layer of the table"),
            "a cycle inside a layer": (
                {"base/err/err.h": '#include "base/ctx/ctx.h"\n'},
                'cycle inside layer "base" between base/ctx, base/err'),
        }
        for name, (extra, expected) in cases.items():
            with self.subTest(name):
                rc, out = run({**BASE_FILES, **extra})
                self.assertEqual(rc, 1, out)
                self.assertIn(expected, out)

    def test_the_table_of_the_document_decides(self):
        # The same tree passes or fails with the order of two rows in the document.
        tree = {**BASE_FILES, "mid/e.cc": '#include "proto/contract.h"\n'}
        swapped = TABLE.replace("| contract | `proto/contract.h`, `proto/records.*` | a file and a "
                                "pattern in their own layer |\n| mid | `mid/` | over base and "
                                "contract |\n",
                                "| mid | `mid/` | over base |\n| contract | `proto/contract.h`, "
                                "`proto/records.*` | below mid now |\n")
        self.assertNotEqual(swapped, TABLE)
        self.assertEqual(run(tree)[0], 0)
        rc, out = run(tree, swapped)
        self.assertEqual(rc, 1, out)
        self.assertIn('mid/e.cc:1: includes "proto/contract.h": layer "mid" may not include '
                      'layer "contract"', out)

    def test_unreadable_table_is_an_error_of_its_own(self):
        for name, table in {
            "no Layers section": "# Architecture\n\nNo table.\n",
            "no Folders column": "## Layers\n\n| Layer | Paths |\n|---|---|\n| a | `x/` |\n",
            "a row without entries": "## Layers\n\n| Layer | Folders |\n|---|---|\n| a | x |\n",
        }.items():
            with self.subTest(name):
                rc, out = run(BASE_FILES, table)
                self.assertEqual(rc, 2, out)
                self.assertIn("check_layers: ", out)


if __name__ == "__main__":
    unittest.main()

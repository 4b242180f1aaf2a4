#!/usr/bin/env python3
"""The link check of the documentation finds what it is there to find.

Each case writes a small tree of Markdown files, runs scripts/check-doc-links over it and
compares the broken links it reports (file, line, target) and its exit status.
"""

import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-doc-links"

OTHER = textwrap.dedent("""\
    # Other page
    ## Run it by hand
    ## The `fenwor` core: options
    ### Same
    ### Same
    Setext title
    ------------
    ## 系统代理 (Linux)
    """)

# name, README text, expected broken "line: target" entries (empty: the file is clean)
CASES = [
    ("good links of every kind", """\
        See [other](docs/other.md), [a folder](docs), [a heading](docs/other.md#run-it-by-hand),
        [code in a heading](docs/other.md#the-fenwor-core-options), [second of two](docs/other.md#same-1),
        [setext](docs/other.md#setext-title), [CJK](docs/other.md#系统代理-linux),
        [here](#readme-title), ![image](docs/pic.svg), [web](https://example.com/x#y), <https://a.b>

        # README title

        [ref]: docs/other.md#same
        """, []),
    ("a missing file", "[gone](docs/missing.md)\n", ["1: docs/missing.md"]),
    ("a missing heading in another file", "x\n\n[bad](docs/other.md#no-such-part)\n",
     ["3: docs/other.md#no-such-part"]),
    ("a missing heading in the same file", "# Title\n[bad](#titel)\n", ["2: #titel"]),
    ("a third duplicate that does not exist", "[bad](docs/other.md#same-2)\n", ["1: docs/other.md#same-2"]),
    ("an anchor into a file that is not Markdown", "[bad](docs/pic.svg#top)\n", ["1: docs/pic.svg#top"]),
    ("a broken reference definition", "[x][r]\n\n[r]: ./nowhere.md\n", ["3: ./nowhere.md"]),
    ("links in code are not read", """\
        `[no](missing-in-span.md)`

        ```
        [no](missing-in-fence.md)
        ```
        [yes](missing-after-fence.md)
        """, ["6: missing-after-fence.md"]),
    ("two on one line", "[a](gone-a.md) and [b](docs/other.md#gone-b)\n",
     ["1: gone-a.md", "1: docs/other.md#gone-b"]),
]


class CheckDocLinks(unittest.TestCase):
    def run_checker(self, readme):
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "docs").mkdir()
            (root / "docs" / "other.md").write_text(OTHER, encoding="utf-8")
            (root / "docs" / "pic.svg").write_text("<svg/>", encoding="utf-8")
            (root / "README.md").write_text(textwrap.dedent(readme), encoding="utf-8")
            return subprocess.run([sys.executable, str(CHECKER), "--root", str(root)],
                                  capture_output=True, text=True, timeout=60)

    def test_cases(self):
        for name, readme, expected in CASES:
            with self.subTest(name):
                result = self.run_checker(readme)
                reported = []
                for line in result.stdout.splitlines():
                    if line.startswith("README.md:"):
                        _, number, rest = line.split(":", 2)
                        reported.append(f"{number}: " + rest.split(" broken link ", 1)[1].split(":", 1)[0])
                self.assertEqual(reported, expected, result.stdout + result.stderr)
                self.assertEqual(result.returncode, 1 if expected else 0, result.stdout + result.stderr)
                if not expected:
                    self.assertRegex(result.stdout, r"checked [1-9][0-9]* relative links")

    def test_a_named_file_that_does_not_exist_fails(self):
        with tempfile.TemporaryDirectory() as tmp:
            result = subprocess.run([sys.executable, str(CHECKER), "--root", tmp, f"{tmp}/nope.md"],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("no such Markdown file", result.stdout)


if __name__ == "__main__":
    unittest.main()

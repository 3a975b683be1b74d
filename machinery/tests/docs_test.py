#!/usr/bin/env python3
"""The documents say what the tree holds: each code block marked
`<!-- quote: FILE -->` is FILE's text (a run of its lines, as they stand),
each link between them leads to a file and heading that exist, each path
they name in backticks exists, and the guide's type table is what the
export description says of each type (the typed test library's
sum_every_type takes one of each value type). The template's own README is
read only in the template itself (--readme): a mod writes its own.

usage: docs_test.py --root SOURCE_DIR --typed-description JSON [--readme]
"""
import json
import os
import re
import unittest

import test_main
from test_main import ARGS

MACHINERY_DOCS = ["machinery/docs/guide.md", "machinery/docs/design.md",
                  "machinery/docs/performance.md", "machinery/cmake/README.md"]
QUOTE = re.compile(r"^<!-- quote: (\S+) -->\n```\w*\n(.*?)^```$", re.M | re.S)
LINK = re.compile(r"\]\(([^)#\s]*)(?:#([^)\s]+))?\)")
# A path in backticks: of the tree's own folders, without a pattern or a
# placeholder in it.
PATH = re.compile(r"`((?:machinery|src|include|offline_build|tests|\.vscode|\.github|\.ci|"
                  r"cmake|host|guest|tools|fuzz|bench|examples|mod_tests|docs)/[\w./-]*)`")

# The guide's type table: the C++ type of each of sum_every_type's
# parameters, in order, then where each register class is carried.
VALUE_TYPES = ["bool", "int8_t", "uint8_t", "int16_t", "uint16_t", "int32_t", "uint32_t",
               "int64_t", "uint64_t", "float", "double"]
CARRIED = {
    "word": ("a word", "`r2`"),
    "pair": ("a pair of words", "`r2:r3`"),
    "float": ("`f12`/`f14`, or a word", "`f0.fl`"),
    "double": ("`f12`/`f14`, or a pair of words", "`f0.d`"),
}


def read(name):
    with open(os.path.join(ARGS.root, name), encoding="utf-8") as file:
        return file.read()


def documents():
    names = MACHINERY_DOCS + (["README.md"] if ARGS.readme else [])
    return {name: read(name) for name in names}


def anchors(text):
    """The anchors of a Markdown file's headings, as GitHub makes them."""
    return {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
            for heading in re.findall(r"^#+ (.*)$", text, re.M)}


def table_rows(text, heading):
    """The cells of each row of the first table after `heading`."""
    section = text[text.index(heading):]
    table = re.search(r"((?:^\|.*\|\n)+)", section, re.M).group(1).splitlines()
    return [[cell.strip() for cell in row.strip("|").split("|")] for row in table[2:]]


class Documents(unittest.TestCase):
    def test_each_quote_is_its_files_text(self):
        for name, text in documents().items():
            for path, block in QUOTE.findall(text):
                with self.subTest(document=name, quote=path):
                    self.assertIn(block, read(path), f"{name} quotes {path}, which no longer reads so")

    def test_each_link_leads_somewhere(self):
        texts = documents()
        for name, text in texts.items():
            for target, anchor in LINK.findall(text):
                if target.startswith(("http://", "https://")):
                    continue
                path = os.path.normpath(os.path.join(os.path.dirname(name), target or name))
                with self.subTest(document=name, link=f"{target}#{anchor}"):
                    self.assertTrue(os.path.exists(os.path.join(ARGS.root, path)),
                                    f"{name} links to {target}, which is not there")
                    if anchor:
                        self.assertIn(anchor, anchors(read(path)),
                                      f"{name} links to {target}#{anchor}, a heading not there")

    def test_each_path_named_exists(self):
        for name, text in documents().items():
            for path in PATH.findall(text):
                if re.search(r"[A-Z]{3,}", os.path.basename(path)):
                    continue  # a placeholder: NAME.stdout
                if path.startswith("tests/mod/"):
                    path = "tests/mod/"  # the mod's own tests, which the docs can only suggest
                with self.subTest(document=name, path=path):
                    # Paths from the tree's top, or (in the machinery's own
                    # documents) from machinery/.
                    found = [os.path.exists(os.path.join(ARGS.root, base, path))
                             for base in ("", "machinery")]
                    self.assertTrue(any(found), f"{name} names {path}, which is not there")

    def test_the_type_table_is_the_descriptions(self):
        with open(ARGS.typed_description, encoding="utf-8") as file:
            exports = {export["name"]: export for export in json.load(file)["exports"]}
        described = dict(zip(VALUE_TYPES, exports["sum_every_type"]["parameters"]))
        rows = {row[0].split(",")[0].strip("`"): row
                for row in table_rows(documents()["machinery/docs/guide.md"], "### Types")}
        for cpp, value in described.items():
            with self.subTest(type=cpp):
                parameter, result = CARRIED[value["class"]]
                range_ = f"{value['min']} to {value['max']}" if "min" in value else ""
                self.assertEqual(rows[cpp][1:], [f"`{value['c']}`", parameter, result, range_])
        text = exports["label_width"]["parameters"][0]
        self.assertEqual(rows["std::string"][1], f"`{text['c']}`")
        void = exports["negate_all"]["result"]
        self.assertEqual((rows["void"][1], void["class"]), (f"`{void['c']}`", "none"))
        pointer = exports["greet"]["parameters"][0]
        self.assertEqual(pointer["c"], pointer["to"]["c"] + "*")
        self.assertEqual(rows["guest_ptr<T>"][1], "`T*`")


def options(parser):
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--typed-description", required=True,
                        help="the typed test library's extlib_exports.json")
    parser.add_argument("--readme", action="store_true", help="the template's README too")


if __name__ == "__main__":
    test_main.main(options)

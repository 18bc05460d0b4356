"""The build's library search order (cmake/search_order.py): lookups end
early, and no referenced symbol changes its definer unless the copies are
interchangeable."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "cmake"))
from search_order import reorder  # noqa: E402


def libraries(*entries):
    """(names, defined, referenced) from (name, {symbol: kind}, at start, lazily) tuples."""
    names = [entry[0] for entry in entries]
    defined = {entry[0]: entry[1] for entry in entries}
    referenced = {entry[0]: (entry[2], entry[2] + entry[3]) for entry in entries}
    return names, defined, referenced


class Reorder(unittest.TestCase):
    def test_orders(self):
        cases = [
            ("most lookups first, ties in the loader's order",
             libraries(("liba.so.1", {"a": "T"}, [], []),
                       ("libb.so.1", {"b": "T"}, ["c", "c", "a"], []),
                       ("libc2.so.1", {"c": "T"}, ["c"], []),
                       ("libd.so.1", {"d": "T"}, [], [])),
             ["libc2.so.1", "liba.so.1", "libb.so.1", "libd.so.1"]),
            ("a referenced symbol's first definer stays ahead of a heavier second one",
             libraries(("libfirst.so.1", {"x": "T"}, [], []),
                       ("libheavy.so.1", {"x": "T", "h": "T"}, ["h"] * 5, []),
                       ("libuser.so.1", {}, ["x"], [])),
             ["libfirst.so.1", "libheavy.so.1", "libuser.so.1"]),
            ("a reference bound only when first called holds the definer back too",
             libraries(("libfirst.so.1", {"x": "T"}, [], []),
                       ("libheavy.so.1", {"x": "T", "h": "T"}, ["h"] * 5, []),
                       ("libuser.so.1", {}, [], ["x"])),
             ["libfirst.so.1", "libheavy.so.1", "libuser.so.1"]),
            ("a duplicate nobody refers to holds nothing back",
             libraries(("libfirst.so.1", {"x": "T"}, [], []),
                       ("libheavy.so.1", {"x": "T", "h": "T"}, ["h"] * 5, [])),
             ["libheavy.so.1", "libfirst.so.1"]),
            ("weak copies of a C++ entity may change places",
             libraries(("libfirst.so.1", {"_ZN3fooEv": "W"}, [], []),
                       ("libheavy.so.1", {"_ZN3fooEv": "T", "h": "T"}, ["h"] * 5, []),
                       ("libuser.so.1", {}, ["_ZN3fooEv"], [])),
             ["libheavy.so.1", "libfirst.so.1", "libuser.so.1"]),
            ("a strong C name with the same shape does not",
             libraries(("libfirst.so.1", {"foo": "W"}, [], []),
                       ("libheavy.so.1", {"foo": "T", "h": "T"}, ["h"] * 5, []),
                       ("libuser.so.1", {}, ["foo"], [])),
             ["libfirst.so.1", "libheavy.so.1", "libuser.so.1"]),
            ("glibc's libc/libm aliases may change places",
             libraries(("libc.so.6", {"ldexp": "W"}, [], []),
                       ("libm.so.6", {"ldexp": "T", "sin": "T"}, ["sin"] * 5, []),
                       ("libuser.so.1", {}, ["ldexp"], [])),
             ["libm.so.6", "libc.so.6", "libuser.so.1"]),
        ]
        for what, (names, defined, referenced), expected in cases:
            with self.subTest(what):
                self.assertEqual(reorder(names, defined, referenced), expected)

    def test_a_chain_of_duplicates_keeps_every_binding(self):
        # Each library redefines its predecessor's symbol and is heavier than
        # it; every reference must still bind to the first definer.
        names, defined, referenced = libraries(
            ("lib0.so", {"s0": "T"}, [], []),
            ("lib1.so", {"s0": "T", "s1": "T"}, ["s1"] * 2, []),
            ("lib2.so", {"s1": "T", "s2": "T"}, ["s2"] * 4, []),
            ("lib3.so", {"s2": "T"}, ["s0", "s1", "s2"], []))
        ordered = reorder(names, defined, referenced)
        self.assertEqual(sorted(ordered), sorted(names))
        for symbol in ("s0", "s1", "s2"):
            before = next(n for n in names if symbol in defined[n])
            after = next(n for n in ordered if symbol in defined[n])
            self.assertEqual(before, after, symbol)


if __name__ == "__main__":
    unittest.main()

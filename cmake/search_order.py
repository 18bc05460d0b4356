"""A search order for WebKit's library tree in which the dynamic loader's
symbol lookups end early, and every symbol still binds where it did.

At start the loader looks each relocation's symbol up through the process's
libraries in their search order until one defines it; in WebKit's tree that
is about 70,000 lookups over some 170 libraries, most of a process's time
before main. A lookup costs roughly the number of libraries it passes, so
libraries are ordered by how many lookups end in them, most first.

The order must not change which definition a reference binds to. Wherever a
referenced symbol is defined in more than one library, the library that
comes first now stays ahead of the others, unless the definitions are
interchangeable: a C++ entity defined weak on one side (copies of one inline
function, template or typeinfo, any of which C++ lets serve), or one of
glibc's functions that libc and libm both define.

  search_order.py LIBRARY

prints the tree of LIBRARY (LIBRARY included) in the new order, one
"soname path" pair per line. Prints nothing and exits non-zero when the tree
cannot be read.
"""

import heapq
import os
from concurrent.futures import ThreadPoolExecutor
import subprocess
import sys


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout


def tree(library):
    """(soname, path) of `library` and everything it loads, in the loader's order."""
    soname = next((line.split("[", 1)[1].rstrip("]") for line in run("readelf", "-dW", library).splitlines()
                   if "(SONAME)" in line), os.path.basename(library))
    found = [(soname, library)]
    for line in run("ldd", library).splitlines():
        parts = line.split()
        if "=>" not in parts:
            continue
        soname, path = parts[0], parts[parts.index("=>") + 1]
        # The loader itself is not an entry of the search order one can move.
        if path.startswith("/") and not soname.startswith("ld-linux"):
            found.append((soname, path))
    seen, ordered = set(), []
    for soname, path in found:
        real = os.path.realpath(path)
        if real not in seen:
            seen.add(real)
            ordered.append((soname, path))
    return ordered


def definitions(path):
    """name -> nm kind letter, for the dynamic symbols `path` defines."""
    found = {}
    for line in run("nm", "-D", "--defined-only", path).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            found.setdefault(parts[2].split("@")[0], parts[1])
    return found


def references(path):
    """The symbol names of `path`'s dynamic relocations, one per relocation:
    (those the loader looks up at start, all of them). At start means all but
    the lazily bound calls, unless `path` is bound now."""
    flags = [line.split(")", 1)[1].replace("Flags:", "").split()
             for line in run("readelf", "-dW", path).splitlines() if "(FLAGS" in line]
    bind_now = any("BIND_NOW" in words or "NOW" in words for words in flags)
    at_start, every = [], []
    for line in run("readelf", "-rW", path).splitlines():
        parts = line.split()
        if len(parts) < 5 or not parts[2].startswith("R_X86_64_"):
            continue
        if parts[2] in ("R_X86_64_RELATIVE", "R_X86_64_IRELATIVE"):
            continue
        name = parts[4].split("@")[0]
        every.append(name)
        if parts[2] != "R_X86_64_JUMP_SLOT" or bind_now:
            at_start.append(name)
    return at_start, every


def interchangeable(name, kind_a, soname_a, kind_b, soname_b):
    weak = {"W", "V", "u"}
    if name.startswith("_Z") and (kind_a in weak or kind_b in weak):
        return True
    return {soname_a.split(".so")[0], soname_b.split(".so")[0]} == {"libc", "libm"}


def reorder(names, defined, referenced):
    """The new order of `names` (given in the loader's order).

    defined:    per name, {symbol: kind letter} of what it defines
    referenced: per name, (the symbols its relocations look up at start,
                repeats counted; all the symbols its relocations name)
    """
    index = {name: i for i, name in enumerate(names)}
    definers = {}
    for name in names:
        for symbol in defined[name]:
            definers.setdefault(symbol, []).append(name)
    weight = dict.fromkeys(names, 0)
    used = set()
    for name in names:
        at_start, every = referenced[name]
        for symbol in at_start:
            if symbol in definers:
                weight[definers[symbol][0]] += 1
        used.update(symbol for symbol in every if symbol in definers)
    # Who must stay ahead of whom so that no referenced symbol moves.
    after = {name: set() for name in names}
    for symbol in used:
        first, *others = definers[symbol]
        for other in others:
            if not interchangeable(symbol, defined[first][symbol], first, defined[other][symbol], other):
                after[first].add(other)
    waiting = {name: 0 for name in names}
    for name in names:
        for other in after[name]:
            waiting[other] += 1
    ready = [(-weight[name], index[name], name) for name in names if waiting[name] == 0]
    heapq.heapify(ready)
    ordered = []
    while ready:
        _, _, name = heapq.heappop(ready)
        ordered.append(name)
        for other in after[name]:
            waiting[other] -= 1
            if waiting[other] == 0:
                heapq.heappush(ready, (-weight[other], index[other], other))
    # The constraints follow the loader's own order, so they cannot form a cycle.
    assert len(ordered) == len(names)
    return ordered


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        libraries = tree(argv[1])
        paths = dict(libraries)
        names = [soname for soname, _ in libraries]
        with ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
            defined = dict(zip(names, pool.map(definitions, [paths[n] for n in names])))
            referenced = dict(zip(names, pool.map(references, [paths[n] for n in names])))
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"search_order: {error}", file=sys.stderr)
        return 1
    for soname in reorder(names, defined, referenced):
        print(soname, paths[soname])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Checks the one rule between the layers of the tree: a program includes only from itself and
the layers below it (docs/architecture.md draws them).

Every tracked C and C++ file's quoted and angled includes, and every front-end file's relative
imports, are resolved to the tracked file they name: first beside the including file, then by
the include's path as the tail of a tracked file's path (a file of the includer's own layer
first). Includes that name no tracked file (system and library headers, generated headers) are
not arrows between layers and are left alone. The test-support layer lies under all others but
is for tests alone: only a test's file (or a benchmark's) may include from it.

    include_layers.py [--root DIR]            exit 1 naming every crossing include
    include_layers.py [--root DIR] --arrows   the include arrows between layers, counted
"""
import argparse
import collections
import os
import re
import subprocess
import sys

# Folder (or file) -> layer; the longest matching prefix wins.
LAYER_OF_FOLDER = {
    "test-support/": "test support",
    "formats/": "formats",
    "native/platform/": "platform",
    "native/shell/": "shell",
    "native/src/kestrilo_service/": "engine",
    "native/src/lib/": "application",
    "native/src/main.cpp": "application",
    "native/config/": "application",
    "native/icons/": "application",
    "native/windows/": "application",
    "server/": "server",
    "tools/": "tools",
    "frontend/": "frontend",
    "bench/": "bench",
    "tests/": "tests",
}

# Layer -> the layers below it, from which it may include (besides itself). Benchmarks and the
# cross-program suites stand on top of everything.
BELOW = {
    "test support": set(),
    "formats": set(),
    "platform": {"formats"},
    "shell": {"platform", "formats"},
    "engine": {"platform", "formats"},
    "application": {"engine", "shell", "platform", "formats"},
    "server": {"formats"},
    "tools": {"formats"},
    "frontend": set(),
}
ANYTHING = {"bench", "tests"}
# The layer under all others that only tests use: a file of any layer may include from it when it
# is a test's (below a folder named tests or testing, or in bench/ or tests/), and no other may.
TESTS_ONLY = "test support"
TEST_FOLDERS = {"tests", "testing"}

C_SUFFIXES = (".c", ".h", ".cpp", ".hpp", ".inc")
SCRIPT_SUFFIXES = (".ts", ".mjs", ".js")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
# import ... from './x'; import './x'; export ... from './x'; import('./x'); require('./x')
IMPORT = re.compile(r"""(?:\bfrom\s+|\bimport\s*\(?\s*|\brequire\s*\(\s*)['"](\.{1,2}/[^'"]+)['"]""")


def layer_of(path):
    best = None
    for prefix, layer in LAYER_OF_FOLDER.items():
        if (path == prefix or path.startswith(prefix)) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best[1] if best else None


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True, capture_output=True)
    return [f for f in out.stdout.decode().split("\0") if f]


class Resolver:
    def __init__(self, files):
        self.files = set(files)
        self.by_tail = collections.defaultdict(list)
        for f in files:
            parts = f.split("/")
            for i in range(len(parts)):
                self.by_tail["/".join(parts[i:])].append(f)

    def include(self, includer, name):
        beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
        if beside in self.files:
            return beside
        candidates = self.by_tail.get(name, [])
        if not candidates:
            return None
        own = [c for c in candidates if layer_of(c) == layer_of(includer)]
        return sorted(own or candidates)[0]

    def script_import(self, importer, name):
        base = os.path.normpath(os.path.join(os.path.dirname(importer), name))
        for candidate in (base, base + ".ts", base + ".mjs", base + ".js", base + "/index.ts"):
            if candidate in self.files:
                return candidate
        # An import that leaves the tracked files still names where it points.
        return base


def arrows(root):
    """(includer, line number, include text, target, includer's layer, target's layer)"""
    files = tracked_files(root)
    resolver = Resolver(files)
    for f in files:
        if f.endswith(C_SUFFIXES):
            pattern, resolve = INCLUDE, resolver.include
        elif f.endswith(SCRIPT_SUFFIXES):
            pattern, resolve = IMPORT, resolver.script_import
        else:
            continue
        try:
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as text:
                lines = text.readlines()
        except OSError:
            continue  # a tracked file deleted in the work tree
        for number, line in enumerate(lines, 1):
            for name in pattern.findall(line):
                target = resolve(f, name)
                if target is None:
                    continue
                yield f, number, name, target, layer_of(f), layer_of(target)


def is_test_file(path):
    return path.startswith(("bench/", "tests/")) or bool(TEST_FOLDERS & set(path.split("/")[:-1]))


def crossing(includer, source_layer, target_layer):
    if target_layer == TESTS_ONLY and source_layer != TESTS_ONLY:
        return not is_test_file(includer)
    if source_layer is None or source_layer == target_layer or source_layer in ANYTHING:
        return False
    return target_layer not in BELOW.get(source_layer, set())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--arrows", action="store_true", help="count the arrows between layers")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    if args.arrows:
        counts = collections.Counter()
        for _, _, _, _, source, target in arrows(root):
            if source != target:
                counts[(source, target)] += 1
        for (source, target), n in sorted(counts.items()):
            print(f"{n:5}  {source} -> {target}")
        print(f"{len(counts)} arrows between layers, {sum(counts.values())} includes")
        return 0

    bad = []
    for f, number, name, target, source, target_layer in arrows(root):
        if not crossing(f, source, target_layer):
            continue
        if target_layer == TESTS_ONLY:
            bad.append(f'{f}:{number}: includes "{name}" ({target}, layer {target_layer}); '
                       f"only tests and benchmarks include from it")
            continue
        allowed = ", ".join(sorted(BELOW.get(source, set()))) or "nothing else"
        bad.append(f'{f}:{number}: includes "{name}" ({target}, layer {target_layer or "none"}); '
                   f"the {source} layer includes only from itself and {allowed}")
    if bad:
        print("these includes reach a layer that is not below their own (docs/architecture.md):")
        print("\n".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The build targets that hold the tests whose names match a CTest pattern.

    test-targets.py <root> <build folder> <pattern>

Prints the targets, one a line: the test program of every package with a GoogleTest case
(TEST, TEST_F, TEST_P, TYPED_TEST) whose "Suite.Name" the pattern finds, or whose program
name it finds; and for the tests CTest knows already (registered by CMake, or listed from a
program built before), the programs they run and the files they require from the build.
Exits with 3 when no test matches (a test program not built yet is found only through its
sources); with 0 and no line when matching tests need no program of the build.
"""
import json
import os
import re
import subprocess
import sys

CASE = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")
NAME = re.compile(r"tavix_package\s*\((?:[^)]*?\bNAME\s+(\w+))?", re.S)


def package_target(root, folder):
    """The test program of the package in folder, or None."""
    lists = os.path.join(folder, "CMakeLists.txt")
    try:
        text = open(lists, encoding="utf-8").read()
    except OSError:
        return None
    m = NAME.search(text)
    if not m:
        return None
    if m.group(1):
        return m.group(1) + "_test"
    rel = os.path.relpath(folder, root)
    rel = re.sub(r"^src/", "", rel)
    return re.sub(r"[/.-]", "_", rel) + "_test"


def from_sources(root, pattern):
    found = set()
    for top in ("src", "sim"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("testdata", "node_modules")]
            tests = [f for f in files if f.endswith("_test.cpp")]
            if not tests:
                continue
            target = package_target(root, folder)
            if target is None:
                continue
            if pattern.search(target):
                found.add(target)
                continue
            for f in tests:
                try:
                    text = open(os.path.join(folder, f), encoding="utf-8", errors="replace").read()
                except OSError:
                    continue
                if any(pattern.search(f"{s}.{n}") for s, n in CASE.findall(text)):
                    found.add(target)
                    break
    return found


def from_ctest(build, regex):
    """The targets, and whether any test matched."""
    found = set()
    try:
        out = subprocess.run(["ctest", "--show-only=json-v1", "-R", regex], cwd=build,
                             capture_output=True, text=True, timeout=120).stdout
        tests = json.loads(out).get("tests", [])
    except (OSError, ValueError, subprocess.SubprocessError):
        return found, False
    build = os.path.realpath(build)
    for t in tests:
        paths = list(t.get("command", []))
        for p in t.get("properties", []):
            if p.get("name") == "REQUIRED_FILES":
                paths += p.get("value", [])
        name = t.get("name", "")
        if name.endswith("_NOT_BUILT"):
            found.add(name[: -len("_NOT_BUILT")])
        for p in paths:
            if not isinstance(p, str) or not os.path.realpath(p).startswith(build + os.sep):
                continue
            found.add(os.path.basename(p).removesuffix("_NOT_BUILT"))
    return found, bool(tests)


def main():
    root, build, regex = sys.argv[1:4]
    try:
        pattern = re.compile(regex)
    except re.error:
        return 3
    targets = from_sources(root, pattern)
    matched = bool(targets)
    if os.path.isfile(os.path.join(build, "CTestTestfile.cmake")):
        more, any_test = from_ctest(build, regex)
        targets |= more
        matched = matched or any_test
    for t in sorted(targets):
        print(t)
    return 0 if matched else 3


if __name__ == "__main__":
    sys.exit(main())

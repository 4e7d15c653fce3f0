#!/usr/bin/env python3
"""The functions of a program that a run called, for its release link's layout.

    function_order.py addresses PROGRAM > ADDRESSES
    function_order.py names PROGRAM CALLED... [--then LATER...] > ORDER

`addresses` prints the address of every function of PROGRAM (nm's text symbols with a size),
once, in hexadecimal: the list bench/lib/touched_functions.c sets its breakpoints from. `names`
reads CALLED files (the addresses that recorder wrote, one file a run; an address any of them
names counts) and prints the name of every function at a called address, in the order of their
addresses in PROGRAM: the list the release link places first (--symbol-ordering-file). The
functions only LATER files name follow, in the same order. A name is printed once; a function
known by several names (a constructor's complete and base objects) is listed under each.
"""
import subprocess
import sys


def functions(program):
    """(address, name) of each function of PROGRAM."""
    nm = subprocess.run(["nm", "-S", "--defined-only", program], check=True, capture_output=True, text=True).stdout
    for line in nm.splitlines():
        fields = line.split(None, 3)
        if len(fields) != 4 or fields[2] not in ("t", "T", "w", "W"):
            continue
        if int(fields[1], 16) == 0:
            continue
        yield int(fields[0], 16), fields[3]


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("addresses", "names"):
        sys.exit(__doc__)
    mode, program = sys.argv[1], sys.argv[2]
    if mode == "addresses":
        for address in sorted({address for address, _ in functions(program)}):
            print("%x" % address)
        return
    files = sys.argv[3:]
    groups = [files, []]
    if "--then" in files:
        at = files.index("--then")
        groups = [files[:at], files[at + 1:]]
    known = sorted(functions(program))
    seen = set()
    for group in groups:
        called = set()
        for called_file in group:
            called |= {int(line, 16) for line in open(called_file) if line.strip()}
        for address, name in known:
            if address in called and name not in seen:
                seen.add(name)
                print(name)
        print("%d names so far, %d functions called" % (len(seen), len(called)), file=sys.stderr)


if __name__ == "__main__":
    main()

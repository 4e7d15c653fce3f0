#!/usr/bin/env python3
"""The functions of a program that lie on the pages of its code a run touched.

    code_order.py PROGRAM TOUCHED... > ORDER

Each TOUCHED file holds page numbers of PROGRAM's file, one a line (bench/lib/touched_pages.c
writes them), from one run; a page any of them names counts. Prints the name of every function (nm's text symbols with a size) that shares a page
with a touched one, once, in the order of their addresses in PROGRAM: the list the release
link places first (--symbol-ordering-file). A function that only shares a page with one
that ran is listed too, so the list holds a little more than what ran; what is left out
never ran in the measured start.
"""
import subprocess
import sys


def load_segments(program):
    """(virtual address, file offset, size) of each loadable segment."""
    out = subprocess.run(["readelf", "-lW", program], check=True, capture_output=True, text=True).stdout
    segments = []
    for line in out.splitlines():
        fields = line.split()
        if fields and fields[0] == "LOAD":
            offset, vaddr, filesz = int(fields[1], 16), int(fields[2], 16), int(fields[4], 16)
            segments.append((vaddr, offset, filesz))
    return segments


def file_offset(segments, address):
    for vaddr, offset, size in segments:
        if vaddr <= address < vaddr + size:
            return address - vaddr + offset
    return None


def main():
    program = sys.argv[1]
    touched = set()
    for touched_file in sys.argv[2:]:
        touched |= {int(line) for line in open(touched_file) if line.strip()}
    segments = load_segments(program)
    nm = subprocess.run(["nm", "-S", "--defined-only", program], check=True, capture_output=True, text=True).stdout
    picked = []
    for line in nm.splitlines():
        fields = line.split(None, 3)
        if len(fields) != 4 or fields[2] not in ("t", "T", "w", "W"):
            continue
        address, size, name = int(fields[0], 16), int(fields[1], 16), fields[3]
        if size == 0:
            continue
        start = file_offset(segments, address)
        if start is None:
            continue
        if any(page in touched for page in range(start // 4096, (start + size - 1) // 4096 + 1)):
            picked.append((address, name))
    picked.sort()
    seen = set()
    for _, name in picked:
        if name not in seen:
            seen.add(name)
            print(name)
    print("%d functions on %d touched pages" % (len(seen), len(touched)), file=sys.stderr)


if __name__ == "__main__":
    main()

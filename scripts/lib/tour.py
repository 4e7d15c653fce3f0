#!/usr/bin/env python3
"""The README's five-minute tour as one shell script, for a run of another port offset and
state folder: the shell blocks of the section "A five-minute tour", in order, with the
addresses, tavsim's control and the example client's path of that run.

  scripts/lib/tour.py ROOT STATE OFFSET BIN >tour.sh
"""
import re
import sys


def tour(readme, state, offset, bin_dir, root):
    section = re.search(r"^## A five-minute tour\n(.*?)(?=^## )", readme, re.S | re.M)
    if not section:
        raise SystemExit("README.md has no section \"A five-minute tour\"")
    blocks = re.findall(r"^```sh\n(.*?)^```", section.group(1), re.S | re.M)
    if not blocks:
        raise SystemExit("the tour has no shell block")
    text = "\n".join(blocks)
    smb = f"127.77.{offset // 250}.{offset % 250 + 2}"
    swaps = [
        ("http://127.0.0.1:16080", f"http://127.0.0.1:{16080 + offset}"),
        ("127.77.0.2", smb),
        ("build/release/bin/tavsim ctl --dir .run/tavsim", f"{bin_dir}/tavsim ctl --dir {state}/tavsim"),
        ("docs/examples/", f"{root}/docs/examples/"),
    ]
    for old, new in swaps:
        if old not in text:
            raise SystemExit(f"the tour no longer holds {old!r}: scripts/lib/tour.py needs to follow it")
        text = text.replace(old, new)
    return "set -u\n" + text


if __name__ == "__main__":
    root, state, offset, bin_dir = sys.argv[1:5]
    with open(f"{root}/README.md", encoding="utf-8") as f:
        sys.stdout.write(tour(f.read(), state, int(offset), bin_dir, root))

# The mixed folder of the backup benchmarks, sourced: 40% of its bytes in 4 large files,
# 30% in files of 0.5 to 3 MiB, 30% in files of 1 to 128 KiB; in each group half the bytes
# are text (words drawn from a vocabulary, so it compresses as documents do) and half
# random. Made once per size and kept (the same seed always gives the same folder).
#   make_mixed_folder FOLDER MIB
make_mixed_folder() {
  local src=$1 mib=$2
  [ "$(cat "$src/.made" 2>/dev/null)" = "$mib" ] && return 0
  rm -rf "$src"
  python3 - "$src" "$mib" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
total = mib << 20
rng = random.Random(1)
words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 11))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 16))) + ".\n"
        out.append(line)
        size += len(line)
    return "".join(out).encode()[:n]
def write(path, n, compressible):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = n
        while left > 0:
            step = min(left, 8 << 20)
            f.write(text(step) if compressible else rng.randbytes(step))
            left -= step
groups = [("large", 0.4, lambda: total * 0.4 / 4), ("medium", 0.3, lambda: rng.randint(512 << 10, 3 << 20)),
          ("small", 0.3, lambda: rng.randint(1 << 10, 128 << 10))]
for name, share, size_of in groups:
    budget, i = int(total * share), 0
    while budget > 0:
        n = min(budget, int(size_of()))
        write(os.path.join(root, name, "d%03d" % (i // 500), "f%05d.%s" % (i, "txt" if i % 2 == 0 else "bin")), n, i % 2 == 0)
        budget -= n
        i += 1
PY
  echo "$mib" >"$src/.made"
  sync
}

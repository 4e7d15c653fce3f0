# Our runs and restic's backups of the same folder, by turns. The script that sources
# this sets work, pin, src and runs and defines `ours N` (our run N, 1 or 2, into
# $work/ours; prints its seconds); restic_pair_runs then writes one line a run to
# $work/figures: ours first, ours second, our stored bytes, restic's three.
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
now() { date +%s.%N; }
stored() { du -sb "$1" | cut -f1; }

export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR=$work/restic-cache
theirs() {
  local t0
  t0=$(now)
  taskset -c "$pin" restic -r "$work/restic" backup --quiet "$src" >/dev/null
  python3 -c "print('%.3f' % ($(now) - $t0))"
}
restic_pair_runs() {
  local r o1 o2 os t1 t2 ts
  : >"$work/figures"
  for r in $(seq "$runs"); do
    rm -rf "$work/ours" "$work/restic" "$RESTIC_CACHE_DIR"
    o1=$(ours 1); o2=$(ours 2); os=$(stored "$work/ours")
    restic -r "$work/restic" init --quiet >/dev/null
    t1=$(theirs); t2=$(theirs); ts=$(stored "$work/restic")
    echo "$o1 $o2 $os $t1 $t2 $ts" >>"$work/figures"
    echo "  run $r: ours $o1 s then $o2 s, $os bytes; restic $t1 s then $t2 s, $ts bytes"
  done
}

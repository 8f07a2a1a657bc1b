#!/usr/bin/env bash
# The search's cost per simulation, this tree against a baseline revision,
# measured in the same run: both are built (Release, no Python) with this
# tree's bench/search_bench.cpp, then run in alternation on the same seeds.
# Prints the median microseconds per simulation of each (the thread's CPU
# time, so waits for a core on a busy machine do not count), their ratio,
# whether the game records are identical (digest), and with --callgrind the
# instructions per simulation of each under valgrind's callgrind.
#
#   bench/search_bench.sh [--base REV] [--games N] [--sims N] [--rounds N] [--callgrind]
#
# Defaults: --base main, 4 games, 64 simulations per move, 5 rounds.
# SEARCH_BENCH_DIR keeps the two builds across runs (else a temporary folder).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base=main games=4 sims=64 rounds=5 callgrind=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --base) base="$2"; shift 2 ;;
    --games) games="$2"; shift 2 ;;
    --sims) sims="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --callgrind) callgrind=1; shift ;;
    *) echo "usage: $0 [--base REV] [--games N] [--sims N] [--rounds N] [--callgrind]" >&2; exit 2 ;;
  esac
done
work="${SEARCH_BENCH_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/search-bench.XXXXXX")}"
mkdir -p "$work"

build() {  # build SOURCE_DIR BUILD_DIR
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-g \
    -DTARNEX_BUILD_PYTHON=OFF -DTARNEX_BUILD_BENCH=ON >/dev/null
  cmake --build "$2" --target search_bench -j"$(nproc)" >/dev/null
}

# The baseline's sources with this tree's benchmark folder laid over them.
rm -rf "$work/base-src"
mkdir -p "$work/base-src"
git -C "$root" archive "$base" | tar -x -C "$work/base-src"
cp "$root"/bench/search_bench.cpp "$root"/bench/CMakeLists.txt "$work/base-src/bench/"
build "$work/base-src" "$work/base-build"
build "$root" "$work/new-build"
old="$work/base-build/bench/search_bench"
new="$work/new-build/bench/search_bench"

field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "search benchmark: $games games x $sims simulations per move, instant network, 1 thread;"
echo "baseline $base ($(git -C "$root" rev-parse --short "$base")) against this tree, $rounds rounds in alternation"
echo "cores usable: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/old.txt"
: >"$work/new.txt"
for ((r = 0; r < rounds; r++)); do
  "$old" "$games" "$sims" >>"$work/old.txt"
  "$new" "$games" "$sims" >>"$work/new.txt"
done
old_us=$(field us_per_sim <"$work/old.txt" | median)
new_us=$(field us_per_sim <"$work/new.txt" | median)
old_digest=$(field digest <"$work/old.txt" | sort -u)
new_digest=$(field digest <"$work/new.txt" | sort -u)
printf '  baseline   %8.3f us/simulation\n' "$old_us"
printf '  this tree  %8.3f us/simulation\n' "$new_us"
awk -v o="$old_us" -v n="$new_us" 'BEGIN {printf "  baseline / this tree = %.2fx faster\n", o / n}'
if [[ "$old_digest" == "$new_digest" && $(wc -w <<<"$old_digest") -eq 1 ]]; then
  echo "  game records identical (digest $new_digest)"
else
  echo "  game records DIFFER: baseline $old_digest, this tree $new_digest"
  status=1
fi

if [[ $callgrind == 1 ]]; then
  # Instructions inside the game loop only (the seat-network form of play_game).
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/$2.callgrind" \
      --toggle-collect='self_play::play_game*std::array*' "$1" 1 "$sims" >"$work/$2.cg.txt" 2>"$work/$2.cg.err"
    local ir sims_run
    ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$2.cg.err")
    sims_run=$(field sims <"$work/$2.cg.txt")
    echo $((ir / sims_run))
  }
  old_ir=$(count "$old" old)
  new_ir=$(count "$new" new)
  echo "callgrind, 1 game: instructions per simulation"
  printf '  baseline   %8d\n  this tree  %8d\n' "$old_ir" "$new_ir"
  awk -v o="$old_ir" -v n="$new_ir" 'BEGIN {printf "  baseline / this tree = %.2fx fewer\n", o / n}'
  echo "  profiles: $work/old.callgrind, $work/new.callgrind (callgrind_annotate)"
fi
exit "${status:-0}"

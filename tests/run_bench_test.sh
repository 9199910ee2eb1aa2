#!/usr/bin/env bash
# scripts/run-bench on stand-in benchmark executables that record how each of
# their processes was started: every process runs one impl's rows only, the
# library's processes without the anchors' threads (OMP_NUM_THREADS=1,
# OPENBLAS_NUM_THREADS=1), one-thread cases pinned to one core and the others
# not, the order reversed every other round, names with regex characters
# matched exactly, and an executable whose cases the filter excludes leaves
# no file; the report gives the median of the round ratios.
set -euo pipefail
tool=$1
runner=$2
dir=$3
rm -rf "$dir"
mkdir -p "$dir/build/bench" "$dir/build/tools"
ln -s "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")" "$dir/build/tools/jobkernels"
calls=$dir/calls.log
: >"$calls"

# A stand-in for a Google Benchmark executable: its cases, the flags the
# runner passes, a JSON file with one row per case that the filter selects.
# The library's rate is the round number, the anchors' 1 (anchor_b: 2).
fake() {  # name case...
  local exe=$dir/build/bench/$1_bench
  shift
  cat >"$exe" <<EOF
#!/usr/bin/env bash
names=(${*@Q})
calls=$calls
EOF
  cat >>"$exe" <<'EOF'
filter= out= round=0 list=0
for a in "$@"; do
  case "$a" in
    --benchmark_list_tests=true) list=1 ;;
    --benchmark_filter=*) filter=${a#*=} ;;
    --benchmark_out=*) out=${a#*=} ;;
    --benchmark_context=round=*) round=${a#*round=} ;;
  esac
done
selected=()
for n in "${names[@]}"; do
  [ -z "$filter" ] || [[ $n =~ $filter ]] && selected+=("$n")
done
if [ "$list" = 1 ]; then
  echo "a line the executable prints first: 1.0 GFLOP/s"
  for n in "${selected[@]}"; do echo "$n"; done
  exit 0
fi
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)
echo "round=$round omp=${OMP_NUM_THREADS:-unset} blas=${OPENBLAS_NUM_THREADS:-unset} cpus=$allowed ${selected[*]}" >>"$calls"
[ -n "$out" ] || exit 0
if [ "${#selected[@]}" = 0 ]; then : >"$out"; exit 0; fi
{
  echo "{\"context\": {\"date\": \"d\", \"host_name\": \"h\", \"num_cpus\": 2, \"round\": \"$round\"}, \"benchmarks\": ["
  sep=
  for n in "${selected[@]}"; do
    impl=${n#*/}; impl=${impl#*/}; impl=${impl%%/*}
    rate=1; [ "$impl" = jobkernels ] && rate=$round; [ "$impl" = anchor_b ] && rate=2
    echo "$sep{\"name\": \"$n\", \"run_name\": \"$n\", \"run_type\": \"iteration\", \"rate\": $rate, \"label\": \"GB/s\"}"
    sep=,
  done
  echo "]}"
} >"$out"
EOF
  chmod +x "$exe"
}
fake fake fake/a.b_t1/jobkernels/real_time fake/a.b_t1/anchor_a/real_time fake/a_b_t1/jobkernels/real_time \
  'fake/p(1+1)_t1/jobkernels/real_time' \
  fake/big_t4/jobkernels/real_time fake/big_t4/anchor_a/real_time \
  fake/plain/jobkernels/real_time fake/plain/anchor_b/real_time
fake other other/x_t1/jobkernels/real_time other/x_t1/anchor_a/real_time

out=$dir/report
mine=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
core=$(cut -d, -f1 <<<"$mine" | cut -d- -f1)  # the first core this test may use
BENCH_BUILD=off BENCH_OUT=$out BENCH_ROUNDS=3 BENCH_CORE=$core BENCH_FILTER='^fake/' \
  bash "$runner" "$dir/build" >"$dir/run.log" 2>&1 || { cat "$dir/run.log"; echo "run-bench failed"; exit 1; }

fail() { echo "$1"; cat "$calls"; exit 1; }
runs=$(grep -v '^round=0 ' "$calls")  # the listing is round 0
[ "$(wc -l <<<"$runs")" -eq 15 ] || fail "expected 5 processes in each of 3 rounds"
while read -r line; do
  rows=${line#* * * * }
  impls=$(tr ' ' '\n' <<<"$rows" | cut -d/ -f3 | sort -u)
  [ "$(wc -l <<<"$impls")" -eq 1 ] || fail "a process ran several impls: $line"
  if [ "$impls" = jobkernels ]; then
    [[ $line == *" omp=1 blas=1 "* ]] || fail "library process with the anchors' threads: $line"
  else
    [[ $line == *" omp=unset blas=unset "* ]] || fail "anchor process with a changed environment: $line"
  fi
  if [[ $rows == *big_t4* ]]; then
    [[ $rows != *_t1/* && $rows != *plain* ]] || fail "thread classes mixed: $line"
    [[ $line == *" cpus=$mine "* ]] || fail "several-thread case pinned: $line"
  else
    [[ $line == *" cpus=$core "* ]] || fail "one-thread case not pinned to core $core: $line"
  fi
done <<<"$runs"
# Every row exactly once a round, p(1+1)_t1 included.
for r in 1 2 3; do
  got=$(grep "^round=$r " "$calls" | cut -d' ' -f5- | tr ' ' '\n' | sort | tr '\n' ' ')
  want="fake/a.b_t1/anchor_a/real_time fake/a.b_t1/jobkernels/real_time fake/a_b_t1/jobkernels/real_time fake/big_t4/anchor_a/real_time fake/big_t4/jobkernels/real_time fake/p(1+1)_t1/jobkernels/real_time fake/plain/anchor_b/real_time fake/plain/jobkernels/real_time "
  [ "$got" = "$want" ] || fail "round $r ran: $got"
done
order() { grep "^round=$1 " "$calls" | cut -d' ' -f5- | sed 's/ .*//'; }
[ "$(order 1 | head -1)" = fake/a.b_t1/jobkernels/real_time ] || fail "round 1 does not start with the library"
[ "$(order 2)" = "$(order 1 | tac)" ] || fail "round 2 is not round 1 reversed"
[ "$(order 3)" = "$(order 1)" ] || fail "round 3 is not round 1's order"

[ ! -e "$out/other" ] && ! ls "$out"/other* >/dev/null 2>&1 || fail "the filtered-out executable left files"
[ "$(ls "$out/fake"/*.json | wc -l)" -eq 15 ] || fail "expected a file per process"
report=$(cat "$out/REPORT.md")
# The library's rate is the round number: ratios 1, 2, 3 against anchor_a.
grep -q '| a.b_t1 | GB/s | 2.00 | 1.00 | 2.00x | 1.00 .. 3.00 | - | - | - |' <<<"$report" || { echo "no round ratios"; cat "$out/REPORT.md"; exit 1; }
grep -q '| plain | GB/s | 2.00 | - | - | - | 2.00 | 1.00x | 0.50 .. 1.50 |' <<<"$report" || { echo "no anchor_b ratios"; cat "$out/REPORT.md"; exit 1; }
# Cases in a stable order, the one-thread ones first, whichever directory is read.
for d in "$out" "$out/fake"; do
  cases=$("$tool" bench-report --summary "$d" | awk '$1 == "fake" && NF > 2 && $2 !~ /^anchor/ { print $2 }' | tr '\n' ' ')
  [ "$cases" = "a.b_t1 a_b_t1 p(1+1)_t1 plain big_t4 " ] || { echo "case order in $d: $cases"; exit 1; }
done
echo "run-bench test: ok"

#!/usr/bin/env bash
# jobkernels bench-report on small hand-made Google Benchmark files: the
# ratio in the table and the bars of the chart for a single run; for a run in
# rounds (scripts/run-bench: a file per process in DIR/<family>/, marked with
# its round) the median of the per-round ratios, its range, every round's
# figures in REPORT.md and report.json, and the files that are left out.
set -euo pipefail
tool=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir"
cat > "$dir/fam.json" <<'JSON'
{"context": {"date": "today", "host_name": "h", "num_cpus": 2},
 "benchmarks": [
  {"name": "fam/a_t1/jobkernels", "run_type": "iteration", "rate": 3.0, "label": "GB/s"},
  {"name": "fam/a_t1/anchor", "run_type": "iteration", "rate": 2.0, "label": "GB/s"},
  {"name": "fam/b<&>_t1/jobkernels", "run_type": "iteration", "rate": 1.0, "label": "GB/s"},
  {"name": "fam/b<&>_t1/anchor", "run_type": "iteration", "rate": 4.0, "label": "GB/s"}
 ]}
JSON
report=$("$tool" bench-report "$dir")
grep -q '| a_t1 | GB/s | 3.00 | 2.00 | 1.50x |' <<<"$report" || { echo "no 1.50x row"; exit 1; }
grep -q '!\[jobkernels / anchor\](ratios.svg)' <<<"$report" || { echo "chart not embedded"; exit 1; }
svg=$dir/ratios.svg
[ "$(grep -c '<rect x=' "$svg")" -eq 2 ] || { echo "expected two bars"; exit 1; }
grep -q 'fam / b&lt;&amp;&gt;_t1 vs anchor' "$svg" || { echo "label not escaped"; exit 1; }
grep -q '>1.50x<' "$svg" && grep -q '>0.25x<' "$svg" || { echo "bar values missing"; exit 1; }
grep -q 'stroke="black"' "$svg" || { echo "no 1.0 line"; exit 1; }

# Rounds. Per round the rates of c_t1 are 2/2, 2/1, 8/2: ratios 1, 2, 4, so
# the median ratio is 2 where the ratio of the median rates would be 1. In
# round 4 the anchor's process failed (no file): that round has no ratio.
# An empty file (a process whose cases a filter excluded) is skipped.
rounds=$dir/rounds
mkdir -p "$rounds/multi"
side() {  # round impl rate
  cat > "$rounds/multi/r$1-$2-one.json" <<JSON
{"context": {"date": "today", "host_name": "h", "num_cpus": 2, "round": "$1"},
 "benchmarks": [{"name": "multi/c_t1/$2/real_time", "run_name": "multi/c_t1/$2/real_time", "run_type": "iteration", "rate": $3, "label": "GB/s"}]}
JSON
}
side 1 jobkernels 2; side 1 anchor 2
side 2 jobkernels 2; side 2 anchor 1
side 3 jobkernels 8; side 3 anchor 2
side 4 jobkernels 2
: > "$rounds/multi/r4-anchor-one.json"
# A single run's file beside them still reads as before.
cp "$dir/fam.json" "$rounds/fam.json"
report=$("$tool" bench-report "$rounds")
grep -q '| c_t1 | GB/s | 2.00 | 2.00 | 2.00x | 1.00 .. 4.00 |' <<<"$report" || { echo "no median of the round ratios"; exit 1; }
grep -q '| c_t1 | jobkernels | GB/s | 2.00 | 2.00 | 8.00 | 2.00 |' <<<"$report" || { echo "no per-round rates"; exit 1; }
grep -q '| c_t1 | anchor | GB/s | 2.00 | 1.00 | 2.00 | - |' <<<"$report" || { echo "no per-round anchor rates"; exit 1; }
grep -q '| c_t1 | ratio to anchor | | 1.00x | 2.00x | 4.00x | - |' <<<"$report" || { echo "no per-round ratios"; exit 1; }
grep -q '| a_t1 | GB/s | 3.00 | 2.00 | 1.50x |$' <<<"$report" || { echo "single run changed"; exit 1; }
grep -q '4 rounds' <<<"$report" || { echo "round count not stated"; exit 1; }
[ "$(grep -c '<rect x=' "$rounds/ratios.svg")" -eq 3 ] || { echo "expected three bars"; exit 1; }
[ "$(grep -c 'class="spread"' "$rounds/ratios.svg")" -eq 1 ] || { echo "expected one spread line"; exit 1; }
summary=$("$tool" bench-report --summary "$rounds")
grep -Eq 'multi +c_t1 +2.00 GB/s +anchor 2.00x \(1.00 \.\. 4.00\)' <<<"$summary" || { echo "summary: no spread"; exit 1; }
grep -Eq 'fam +a_t1 +3.00 GB/s +anchor 1.50x$' <<<"$summary" || { echo "summary: single run changed"; exit 1; }
python3 - "$rounds/report.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
fams = {f["family"]: f for f in doc["families"]}
multi = fams["multi"]
assert multi["rounds"] == [1, 2, 3, 4], multi["rounds"]
case = multi["cases"][0]
ratio = case["ratios"]["anchor"]
assert (ratio["median"], ratio["low"], ratio["high"]) == (2, 1, 4), ratio
assert ratio["rounds"] == [1, 2, 4, None], ratio["rounds"]
assert case["rates"]["jobkernels"]["rounds"] == [2, 2, 8, 2], case["rates"]
assert case["rates"]["anchor"]["rounds"] == [2, 1, 2, None], case["rates"]
assert fams["fam"]["rounds"] == [0] and fams["fam"]["cases"][0]["ratios"]["anchor"]["median"] == 1.5
PY
# The report's own report.json is not read back as a benchmark file.
again=$("$tool" bench-report "$rounds")
[ "$again" = "$report" ] || { echo "second report differs"; exit 1; }
echo "bench-report test: ok"

#!/usr/bin/env bash
# jobkernels bench-report on a small hand-made Google Benchmark file: the
# ratio in the table and the bars of the chart.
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
echo "bench-report test: ok"

#!/usr/bin/env bash
# Tests of `jobkernels run` on the torch models of scripts/make-models: the
# outputs it writes agree with torch's, the profile and progress output, and
# the refusals of broken or unsupported models.
# usage: run_command_test.sh TOOL MAKE_MODELS MODEL_DIR WORK_DIR
set -uo pipefail
tool=$1 make_models=$2 models=$3 work=$4
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
rm -rf "$work" && mkdir -p "$work"
"$make_models" "$models" mobilenetv2 lstm >"$work/make-models.log" 2>&1 || { cat "$work/make-models.log"; exit 1; }
m=$models/mobilenetv2

# Given input, two worker counts: the written output agrees with torch's.
for threads in 1 3; do
  out=$("$tool" run "$m/model.onnx" --input "input=$m/input_0.pb" --threads $threads --repeat 3 --profile \
        --output "$work/out$threads" 2>&1) || fail "run failed: $out"
  grep -qE "^time per run: best [0-9.]+ ms, median [0-9.]+ ms \(3 runs\)$" <<<"$out" || fail "no time line: $out"
  grep -qE "^  Conv +[0-9]+ " <<<"$out" || fail "no per-op line: $out"
  grep -qF "by node, slowest first" <<<"$out" || fail "no per-node table: $out"
  [ -f "$work/out$threads/output.pb" ] || fail "no output file"
done
cmp -s "$work/out1/output.pb" "$work/out3/output.pb" || fail "1 and 3 workers wrote different outputs"
/usr/bin/python3 - "$work/out1/output.pb" "$m/output_0.pb" <<'PY' || fail "output differs from torch's"
import sys
import numpy as np
from onnx import TensorProto, numpy_helper
def load(p):
    t = TensorProto()
    t.ParseFromString(open(p, "rb").read())
    return numpy_helper.to_array(t)
got, want = load(sys.argv[1]), load(sys.argv[2])
assert got.shape == want.shape, (got.shape, want.shape)
assert np.abs(got - want).max() <= 1e-4 * np.abs(want).max(), np.abs(got - want).max()
PY

# Random inputs of the declared shape.
out=$("$tool" run "$m/model.onnx" --repeat 1 2>&1) || fail "random-input run failed: $out"

# Broken and unsupported models: an error naming the problem, exit status 1.
head -c 100000 "$m/model.onnx" >"$work/cut.onnx"
out=$("$tool" run "$work/cut.onnx" 2>&1)
[ $? -eq 1 ] && grep -qF "truncated or corrupt" <<<"$out" || fail "truncated model: $out"
out=$("$tool" run "$work/missing.onnx" 2>&1)
[ $? -eq 1 ] && grep -qF "cannot be read" <<<"$out" || fail "missing model: $out"
out=$("$tool" run "$m/model.onnx" --input "nosuch=$m/input_0.pb" 2>&1)
[ $? -eq 1 ] && grep -qF "no such graph input" <<<"$out" || fail "unknown input: $out"
out=$("$tool" run "$m/model.onnx" --threads 0 2>&1)
[ $? -eq 2 ] || fail "bad option accepted: $out"
if ! "$tool" run "$models/lstm/model.onnx" --repeat 1 >/dev/null 2>&1; then
  out=$("$tool" run "$models/lstm/model.onnx" --repeat 1 2>&1)
  grep -qF "unknown op LSTM (nodes '/lstm/LSTM', '/lstm/LSTM_1')" <<<"$out" || fail "LSTM refusal: $out"
fi

[ $failures -eq 0 ] && echo "run command: all checks passed"
exit $((failures > 0))

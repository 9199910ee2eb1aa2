#!/usr/bin/env bash
# Tests of `jobkernels conformance` itself, on copies of real cases made here:
#   malformed     broken models and tensors give an error for their case and
#                 the run goes on over the others
#   expectations  the exit status holds the run to the expected outcomes in
#                 both directions, and --write-expect / --json / --filter
#   hostile       sizes near 2^63, bytes that are not UTF-8, the memory budget
#   opsets        (TOOL built over the reference operators) the attribute and
#                 input forms of older and newer opsets, on cases rewritten to
#                 an opset whose result is the same or that refuses them
# usage: conformance_runner_test.sh TOOL NODE_DIR WORK_DIR malformed|expectations|hostile|opsets
set -uo pipefail

tool=$1 node=$2 work=$3 section=$4
proto=(--proto_path=/usr/include onnx/onnx.proto)
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# run EXPECTED_STATUS ARGS...: runs the tool, output in $out.
run() {
  local want=$1
  shift
  out=$("$tool" conformance "$@" 2>&1)
  local status=$?
  [ "$status" -eq "$want" ] || fail "exit status $status, expected $want: conformance $*"$'\n'"$out"
}

# expect_line CASE OUTCOME TEXT: the case's line has the outcome and the text.
expect_line() {
  local line
  line=$(grep -E "^$2 +$1 " <<<"$out") || { fail "$1: no '$2' line"$'\n'"$out"; return; }
  grep -qF -- "$3" <<<"$line" || fail "$1: '$3' not in: $line"
}

# Rewrites a protobuf file through its text form with a sed expression.
edit_message() {
  local type=$1 file=$2 expr=$3
  protoc "${proto[@]}" --decode=onnx.$type <"$file" | sed -E "$expr" |
    protoc "${proto[@]}" --encode=onnx.$type >"$file.new" && mv "$file.new" "$file"
}
edit_tensor() { edit_message TensorProto "$@"; }
edit_model() { edit_message ModelProto "$@"; }

rm -rf "$work" && mkdir -p "$work/cases"
cases=$work/cases
good=test_maxpool_2d_default  # float32 input [1, 3, 32, 32], a mapped op
copy() { cp -r "$node/$good" "$cases/$1"; }

case $section in
malformed)
  copy intact
  copy model_truncated
  size=$(stat -c %s "$cases/model_truncated/model.onnx")
  truncate -s $((size / 2)) "$cases/model_truncated/model.onnx"
  copy model_garbage
  printf '\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01' >"$cases/model_garbage/model.onnx"
  copy model_empty
  : >"$cases/model_empty/model.onnx"
  copy input_truncated
  in=$cases/input_truncated/test_data_set_0/input_0.pb
  truncate -s $(($(stat -c %s "$in") - 100)) "$in"
  copy data_short
  edit_tensor "$cases/data_short/test_data_set_0/input_0.pb" 's/^dims: 3$/dims: 4/'
  copy unknown_type
  edit_tensor "$cases/unknown_type/test_data_set_0/output_0.pb" 's/^data_type: 1$/data_type: 99/'
  copy shape_disagrees
  edit_tensor "$cases/shape_disagrees/test_data_set_0/input_0.pb" '0,/^dims: 32$/s//dims: 16/; 0,/^dims: 32$/s//dims: 64/'
  copy wrong_type
  edit_tensor "$cases/wrong_type/test_data_set_0/input_0.pb" 's/^data_type: 1$/data_type: 6/'
  copy no_data_set
  rm -r "$cases/no_data_set/test_data_set_0"
  copy second_set_broken
  cp -r "$cases/second_set_broken/test_data_set_0" "$cases/second_set_broken/test_data_set_1"
  truncate -s 10 "$cases/second_set_broken/test_data_set_1/output_0.pb"
  copy input_gap
  mv "$cases/input_gap/test_data_set_0/input_0.pb" "$cases/input_gap/test_data_set_0/input_1.pb"
  copy attribute_unknown
  edit_model "$cases/attribute_unknown/model.onnx" 's/"kernel_shape"/"kernel_shapes"/'
  copy attribute_type
  edit_model "$cases/attribute_type/model.onnx" 's/type: INTS/type: FLOATS/'
  # ReduceMean takes its axes as an input from opset 18 on.
  cp -r "$node/test_reduce_mean_keepdims_example" "$cases/attribute_opset"
  edit_model "$cases/attribute_opset/model.onnx" 's/^  version: 13$/  version: 18/'

  run 1 "$cases"
  expect_line attribute_opset error "ReduceMean (opset 18): attribute 'axes' is not defined in this opset"
  expect_line attribute_type error "MaxPool (opset 12): attribute 'kernel_shape' is of type floats, expected ints"
  expect_line attribute_unknown error "MaxPool (opset 12): attribute 'kernel_shapes' is not defined in this opset"
  expect_line input_gap error "test_data_set_0: input_0.pb is missing"
  expect_line second_set_broken error "test_data_set_1/output_0.pb: holds 0 values for shape [1, 3, 31, 31] of float32"
  expect_line data_short error "input_0.pb: raw data of 12288 bytes for shape [1, 4, 32, 32]"
  expect_line input_truncated error "input_0.pb: cannot be parsed as a tensor (truncated or corrupt)"
  expect_line model_empty error "model.onnx: the model has no graph"
  expect_line model_garbage error "model.onnx: cannot be parsed as a model"
  expect_line model_truncated error "model.onnx: cannot be parsed as a model (truncated or corrupt)"
  expect_line no_data_set error "no test_data_set_* folder"
  expect_line shape_disagrees error "input_0.pb: shape [1, 3, 16, 64] disagrees with the model's [1, 3, 32, 32] for 'x'"
  expect_line unknown_type error "output_0.pb: unknown data type 99"
  expect_line wrong_type error "input_0.pb: holds int32, the model declares float32 for 'x'"
  grep -qE "^(pass|skip) +intact " <<<"$out" || fail "the intact copy did not pass or skip:"$'\n'"$out"
  tail -n 1 <<<"$out" | grep -qE '^conformance: [01] passed, 14 failed, [01] skipped$' ||
    fail "last line: $(tail -n 1 <<<"$out")"
  grep -qF "(fail counts 14 cases with malformed input)" <<<"$out" || fail "no count of malformed cases"
  ;;

expectations)
  cp -r "$node/test_adagrad" "$cases/"  # unknown op: skipped
  copy "$good"
  copy test_broken
  : >"$cases/test_broken/model.onnx"
  exp=$work/expected.txt

  # Without expected outcomes any failure fails the run.
  run 0 "$cases" --filter 'test_(adagrad|maxpool)'
  run 1 "$cases"

  # A regenerated file holds every case; a failure is marked for a note and
  # counts as a difference until a person writes one.
  run 1 "$cases" --write-expect "$exp"
  grep -qE '^test_adagrad skip unknown op ai\.onnx\.preview\.training\.Adagrad \(node ' "$exp" || fail "skip line:"$'\n'"$(cat "$exp")"
  grep -qE '^test_broken fail NOTE-NEEDED: model.onnx' "$exp" || fail "fail line:"$'\n'"$(cat "$exp")"
  [ "$(grep -vc '^#' "$exp")" -eq 3 ] || fail "not one line per case:"$'\n'"$(cat "$exp")"
  run 1 "$cases" --expect "$exp"
  grep -qF "test_broken: error, a known failure needs a note saying why" <<<"$out" || fail "no note asked for:"$'\n'"$out"

  # With the note the file agrees; regenerating keeps the note.
  sed -i 's/^test_broken fail .*/test_broken fail emptied on purpose by this test/' "$exp"
  run 0 "$cases" --expect "$exp"
  grep -qF "every outcome agrees with $exp" <<<"$out" || fail "no agreement line:"$'\n'"$out"
  run 0 "$cases" --expect "$exp" --write-expect "$exp.again"
  grep -qx 'test_broken fail emptied on purpose by this test' "$exp.again" || fail "note lost:"$'\n'"$(cat "$exp.again")"

  # Differences in both directions.
  sed 's/^test_adagrad skip .*/test_adagrad pass/' "$exp" >"$exp.better"
  run 1 "$cases" --expect "$exp.better"
  grep -qF "test_adagrad: skip, expected pass" <<<"$out" || fail "better-than-expected not reported:"$'\n'"$out"
  sed 's/^test_adagrad skip .*/test_adagrad fail it used to fail/' "$exp" >"$exp.worse"
  run 1 "$cases" --expect "$exp.worse"
  grep -qF "test_adagrad: skip, expected fail" <<<"$out" || fail "changed outcome not reported:"$'\n'"$out"
  grep -v '^test_adagrad ' "$exp" >"$exp.missing"
  run 1 "$cases" --expect "$exp.missing"
  grep -qF "test_adagrad: skip, not in the expected file" <<<"$out" || fail "unlisted case not reported:"$'\n'"$out"
  { cat "$exp"; echo "test_gone pass"; } >"$exp.extra"
  run 1 "$cases" --expect "$exp.extra"
  grep -qF "test_gone: listed on line" <<<"$out" || fail "vanished case not reported:"$'\n'"$out"
  # ... but a filtered run checks only the cases it ran, and regenerating from
  # it keeps the other lines, where a whole run drops the vanished case.
  run 0 "$cases" --expect "$exp.extra" --filter adagrad --write-expect "$exp.filtered"
  grep -qx 'test_gone pass' "$exp.filtered" || fail "filtered regeneration lost a line"
  run 1 "$cases" --expect "$exp.extra" --write-expect "$exp.whole"
  ! grep -q '^test_gone' "$exp.whole" || fail "whole regeneration kept a vanished case"
  cmp -s <(grep -v '^#' "$exp.whole") <(grep -v '^#' "$exp") || fail "whole regeneration differs"
  echo "test_adagrad maybe" >"$exp.bad"
  run 2 "$cases" --expect "$exp.bad"

  # The JSON report.
  run 0 "$cases" --expect "$exp" --json "$work/report.json"
  python3 - "$work/report.json" <<'EOF' || fail "JSON report"
import json, sys
r = json.load(open(sys.argv[1]))
assert r["summary"] == {"passed": r["summary"]["passed"], "failed": 1, "skipped": 2 - r["summary"]["passed"], "malformed": 1}, r["summary"]
names = [c["name"] for c in r["cases"]]
assert names == ["test_adagrad", "test_broken", "test_maxpool_2d_default"], names
assert r["cases"][1]["outcome"] == "error" and r["cases"][1]["expected"] == "fail"
assert all(c["agrees"] for c in r["cases"]) and r["differences"] == []
assert r["tolerance"] == {"relative": 0.001, "absolute": 1e-07}
EOF
  ;;
opsets)
  # at_opset NAME SOURCE OPSET [SED]: a copy of SOURCE under another opset.
  at_opset() {
    cp -r "$node/$2" "$cases/$1"
    edit_model "$cases/$1/model.onnx" "s/^  version: [0-9]+$/  version: $3/${4:+; $4}"
  }
  # Before 13 Hardmax works on the input coerced to 2-D at axis (default 1):
  # the same rows when the axis is the last one.
  at_opset hardmax_last_axis_11 test_hardmax_axis_2 11
  at_opset hardmax_2d_default_11 test_hardmax_example 11
  # Before 7 Gemm broadcasts C only with broadcast = 1; before 11 C is required.
  broadcast='s/^    op_type: "Gemm"$/&\n    attribute { name: "broadcast" i: 1 type: INT }/'
  at_opset gemm_broadcast_6 test_gemm_default_vector_bias 6 "$broadcast"
  at_opset gemm_no_broadcast_6 test_gemm_default_vector_bias 6
  at_opset gemm_full_c_6 test_gemm_default_matrix_bias 6
  at_opset gemm_no_c_6 test_gemm_default_no_bias 6
  at_opset gemm_broadcast_13 test_gemm_default_vector_bias 13 "$broadcast"
  # Reductions take axes as an attribute until 13 (ReduceSum) or 18 (the
  # others), as an input after. Over positive data ReduceL1 and ReduceSum agree.
  at_opset reduce_sum_attribute_11 test_reduce_l1_keep_dims_example 11 's/"ReduceL1"/"ReduceSum"/'
  at_opset reduce_l1_input_18 test_reduce_sum_keepdims_example 18 's/"ReduceSum"/"ReduceL1"/'
  at_opset reduce_l1_input_13 test_reduce_sum_keepdims_example 13 's/"ReduceSum"/"ReduceL1"/'
  # CumSum exists from 11 on.
  at_opset cumsum_10 test_cumsum_1d 10
  # Negative axes only from 11 on.
  at_opset argmax_negative_axis_10 test_argmax_negative_axis_keepdims_example 10
  at_opset argmax_negative_axis_11 test_argmax_negative_axis_keepdims_example 11

  run 1 "$cases"
  expect_line argmax_negative_axis_10 error "ArgMax (opset 10): negative axis -1 before opset 11"
  expect_line argmax_negative_axis_11 pass ""
  expect_line cumsum_10 error "CumSum (opset 10): the operator exists from opset 11 on"
  expect_line gemm_broadcast_13 error "Gemm (opset 13): attribute 'broadcast' is not defined in this opset"
  expect_line gemm_broadcast_6 pass ""
  expect_line gemm_full_c_6 pass ""
  expect_line gemm_no_broadcast_6 error "C of shape [1, 4] without broadcast must have the output shape [2, 4]"
  expect_line gemm_no_c_6 error "Gemm (opset 6): input C is required before opset 11"
  expect_line hardmax_2d_default_11 pass ""
  expect_line hardmax_last_axis_11 pass ""
  expect_line reduce_l1_input_13 error "ReduceL1 (opset 13): axes is an attribute in this opset, not an input"
  expect_line reduce_l1_input_18 pass ""
  expect_line reduce_sum_attribute_11 pass ""
  ;;
hostile)
  # Element counts near 2^63: the byte and value counts of 4-bit and complex
  # tensors are formed without overflow, and the report gives their true size.
  huge() {
    copy "$1"
    edit_tensor "$cases/$1/test_data_set_0/input_0.pb" "/^dims: /d; s/^data_type: 1$/data_type: $2\ndims: $3/; ${4:-}"
  }
  huge int4_typed 22 9223372036854775807 '/^raw_data: /d'
  huge complex64_typed 14 4611686018427387904 '/^raw_data: /d'
  huge uint4_raw 21 2305843009213693951
  # An op type that is not UTF-8: the JSON report stays valid UTF-8.
  copy op_not_utf8
  edit_model "$cases/op_not_utf8/model.onnx" 's/^    op_type: "MaxPool"$/    op_type: "Max\\377\\300Pool"/'
  copy intact

  run 1 "$cases" --json "$work/report.json"
  expect_line int4_typed error "holds 0 values for shape [9223372036854775807] of int4 (4611686018427387904 values)"
  expect_line complex64_typed error "input_0.pb: shape too large"
  expect_line uint4_raw error "raw data of 12288 bytes for shape [2305843009213693951] of uint4 (1152921504606846976 bytes)"
  grep -qE "^skip +op_not_utf8 " <<<"$out" || fail "op_not_utf8 not skipped:"$'\n'"$out"
  python3 - "$work/report.json" <<'EOF' || fail "JSON report with bytes that are not UTF-8"
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8", errors="strict"))
case = [c for c in r["cases"] if c["name"] == "op_not_utf8"][0]
assert case["op"] == "Max\u00ff\u00c0Pool", case["op"]
assert case["detail"] == "unknown op Max\u00ff\u00c0Pool (node #0)", case["detail"]
EOF

  # The memory budget: a tensor past it is refused, naming it and its size.
  out=$("$tool" --max-memory 4K conformance --no-expect "$cases/intact" 2>&1)
  grep -qE "^skip +intact .*test_data_set_0/input_0.pb float32 \[1, 3, 32, 32\] needs 12288 bytes, more than the memory budget allows \(4096 bytes" <<<"$out" ||
    fail "--max-memory 4K did not refuse the input:"$'\n'"$out"
  out=$("$tool" conformance --no-expect "$cases/intact" --max-memory=1G 2>&1) || fail "--max-memory=1G:"$'\n'"$out"
  grep -qE "^conformance: 1 passed" <<<"$out" || fail "--max-memory=1G did not pass the case:"$'\n'"$out"
  for bad in 12Q 0 ""; do
    "$tool" --max-memory "$bad" conformance "$cases/intact" >/dev/null 2>&1
    [ $? -eq 2 ] || fail "--max-memory '$bad' was not refused as a usage error"
  done
  ;;
*)
  echo "unknown section $section"
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] && echo "conformance runner $section: all checks passed"
[ "$failures" -eq 0 ]

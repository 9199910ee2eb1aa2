// Times one ONNX model on ONNX Runtime's CPU provider, as the model
// benchmark's anchor: the same model file and input file as `jobkernels run`,
// one warm-up run, then REPEAT timed runs; prints the best and the median in
// the form jobkernels run prints them. With --profile PREFIX, the provider
// also writes its per-node trace (one event per node and run, with its
// duration in microseconds) to a JSON file whose name starts with PREFIX,
// and the last line printed names that file.
//
// usage: node time-model.js MODEL.onnx INPUT.pb THREADS REPEAT [--profile PREFIX]
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require(path.join(__dirname, 'node_modules', 'onnxruntime-node'));

// The few TensorProto fields a float input file holds: dims (1), data_type
// (2), name (8), raw_data (9), float_data (4).
function readTensor(file) {
  const b = fs.readFileSync(file);
  let at = 0;
  const varint = () => {
    let v = 0n, shift = 0n;
    for (;;) {
      const byte = b[at++];
      v |= BigInt(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
      shift += 7n;
    }
  };
  const dims = [];
  let type = 0, raw = null, floats = [];
  while (at < b.length) {
    const key = Number(varint()), field = key >> 3, wire = key & 7;
    if (wire === 0) {
      const v = varint();
      if (field === 1) dims.push(Number(v));
      if (field === 2) type = Number(v);
    } else if (wire === 2) {
      const len = Number(varint());
      const bytes = b.subarray(at, at + len);
      at += len;
      if (field === 9) raw = bytes;
      if (field === 1) {  // packed dims
        const save = at;
        let p = 0;
        const sub = bytes;
        while (p < sub.length) {
          let v = 0, s = 0, byte;
          do { byte = sub[p++]; v += (byte & 0x7f) * 2 ** s; s += 7; } while (byte & 0x80);
          dims.push(v);
        }
        at = save;
      }
      if (field === 4) for (let p = 0; p < bytes.length; p += 4) floats.push(bytes.readFloatLE(p));
    } else if (wire === 5) {
      if (field === 4) floats.push(b.readFloatLE(at));
      at += 4;
    } else if (wire === 1) {
      at += 8;
    } else {
      throw new Error(`${file}: wire type ${wire} not read`);
    }
  }
  if (type !== 1) throw new Error(`${file}: only float32 inputs are read`);
  const data = raw ? new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length)) : Float32Array.from(floats);
  return new ort.Tensor('float32', data, dims);
}

async function main() {
  const [model, input, threads, repeat, flag, prefix] = process.argv.slice(2);
  if (!repeat || (flag !== undefined && (flag !== '--profile' || !prefix)))
    throw new Error('usage: node time-model.js MODEL.onnx INPUT.pb THREADS REPEAT [--profile PREFIX]');
  const options = {
    executionProviders: ['cpu'],
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
    graphOptimizationLevel: 'all',
  };
  if (prefix) {
    options.enableProfiling = true;
    options.profileFilePrefix = prefix;
  }
  const session = await ort.InferenceSession.create(model, options);
  const feeds = { [session.inputNames[0]]: readTensor(input) };
  await session.run(feeds);
  const times = [];
  for (let r = 0; r < Number(repeat); ++r) {
    const t0 = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  const sorted = [...times].sort((a, b) => a - b);
  console.log(`time per run: best ${sorted[0].toFixed(3)} ms, median ${sorted[sorted.length >> 1].toFixed(3)} ms (${repeat} runs)`);
  if (prefix) {
    // The trace is written when profiling ends; the provider names the file
    // PREFIX_<date>.json, so the newest such file beside PREFIX is this run's.
    if (typeof session.endProfiling === 'function') session.endProfiling();
    await session.release();
    const dir = path.dirname(path.resolve(prefix));
    const base = path.basename(prefix);
    const traces = fs.readdirSync(dir).filter((f) => f.startsWith(base) && f.endsWith('.json'))
      .map((f) => path.join(dir, f)).sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
    if (!traces.length) throw new Error(`no profile written for prefix ${prefix}`);
    console.log(`profile: ${traces[0]}`);
  }
}

main().catch((e) => {
  console.error(`time-model: ${e.message}`);
  process.exit(1);
});

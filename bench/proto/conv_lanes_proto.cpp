// Scratch measurement of two register arrangements for the convolution's
// general tiles, on one core, over the whole of a layer whose input is
// already padded (interior positions only, no border handling):
//   columns  today's arrangement: per tile and depth block of 64, gather
//            64 depth rows x 120 positions into a column buffer and run the
//            4 x 24 micro-kernel block (lanes = positions, weights broadcast)
//   lanes    lanes = output channels, inputs broadcast: per depth block the
//            tile's 64 weight rows are transposed into [k][channel], and a
//            P positions x V vectors block reads the input planes directly
//            through a per-depth offset table; the partial sums stay in a
//            [position][channel] tile, transposed out once per tile
// The "kernel only" rows repeat the products without the gather / packing;
// they are the ones to compare. The columns gather here is a plain scalar
// loop, far slower than the job's, so the whole-layer columns rows overstate
// the gain (conv_bench through scripts/bench-ab measures the job itself).
// Both arrangements compute every output as the same fma chain; the run
// checks that they agree bit for bit.
//
// build: g++ -O2 -std=c++17 -mavx2 -mfma -ffp-contract=off bench/proto/conv_lanes_proto.cpp -o /tmp/conv_lanes_proto
// run:   taskset -c 2 /tmp/conv_lanes_proto
#include <immintrin.h>
#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kM = 64, kN = 120, kK = 64;

struct Layer {
  const char* name;
  int cin, cout, h, w, kernel, stride, pad;
};

// ---- today's arrangement ----------------------------------------------------
template <int R, int G>
inline void MicroBlock(const float* a, ptrdiff_t sa, const float* b, ptrdiff_t sb, float* c, ptrdiff_t sc, int depth,
                       bool accumulate) {
  __m256 acc[R][G];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) acc[i][g] = accumulate ? _mm256_loadu_ps(c + i * sc + 8 * g) : _mm256_setzero_ps();
  for (int k = 0; k < depth; ++k) {
    __m256 bk[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) bk[g] = _mm256_loadu_ps(b + 8 * g);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const __m256 aik = _mm256_broadcast_ss(a + i * sa + k);
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[i][g] = _mm256_fmadd_ps(aik, bk[g], acc[i][g]);
    }
    b += sb;
  }
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(c + i * sc + 8 * g, acc[i][g]);
}

__attribute__((noinline)) void Micro(const float* a, int sa, const float* b, int sb, float* c, int sc, int rows,
                                     int cols, int depth, bool acc) {
  for (int i = 0; i + 4 <= rows; i += 4, a += 4 * sa, c += 4 * sc) {
    int j = 0;
    for (; j + 24 <= cols; j += 24) MicroBlock<4, 3>(a, sa, b + j, sb, c + j, sc, depth, acc);
    if (cols - j >= 16)
      MicroBlock<4, 2>(a, sa, b + j, sb, c + j, sc, depth, acc);
    else if (cols - j >= 8)
      MicroBlock<4, 1>(a, sa, b + j, sb, c + j, sc, depth, acc);
  }
}

// ---- lanes = channels -------------------------------------------------------
// wT: [k][64 channels]; ptr[p]: input address of position p at depth 0;
// offK[k]: offset of depth k; tile: [position][64].
template <int P, int V>
inline void LaneBlock(const float* wT, const float* const* ptr, const int32_t* offK, float* tile, int depth,
                      bool accumulate) {
  __m256 acc[P][V];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) acc[p][v] = accumulate ? _mm256_loadu_ps(tile + p * kM + 8 * v) : _mm256_setzero_ps();
  const float* q[P];
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p) q[p] = ptr[p];
  for (int k = 0; k < depth; ++k, wT += kM) {
    const intptr_t o = offK[k];
    __m256 w[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) w[v] = _mm256_loadu_ps(wT + 8 * v);
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
      const __m256 x = _mm256_broadcast_ss(q[p] + o);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) acc[p][v] = _mm256_fmadd_ps(x, w[v], acc[p][v]);
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(tile + p * kM + 8 * v, acc[p][v]);
}

template <int P, int V>
__attribute__((noinline)) void Lanes(const float* wT, const float* const* ptr, const int32_t* offK, float* tile,
                                     int nTile, int depth, bool accumulate) {
  for (int c = 0; c < kM; c += 8 * V)
    for (int p = 0; p + P <= nTile; p += P) LaneBlock<P, V>(wT + c, ptr + p, offK, tile + p * kM + c, depth, accumulate);
}

// 8 x 8 transpose: rows s[0..7] (stride ss) into d (stride ds).
inline void Transpose8(const float* s, intptr_t ss, float* d, intptr_t ds) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(s + i * ss);
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  _mm256_storeu_ps(d + 0 * ds, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(d + 1 * ds, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(d + 2 * ds, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(d + 3 * ds, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(d + 4 * ds, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(d + 5 * ds, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(d + 6 * ds, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(d + 7 * ds, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// ---- the layer --------------------------------------------------------------
struct Run {
  Layer l;
  int oh, ow, N, K, hp, wp, ks;
  std::vector<float> in, wt, bias, outA, outB;
  std::vector<int32_t> offK;  // per k of the whole depth
  float* column;
  float* tileC;

  explicit Run(const Layer& L) : l(L) {
    oh = (l.h + 2 * l.pad - l.kernel) / l.stride + 1;
    ow = (l.w + 2 * l.pad - l.kernel) / l.stride + 1;
    N = oh * ow;
    ks = l.kernel * l.kernel;
    K = l.cin * ks;
    hp = l.h + 2 * l.pad;
    wp = l.w + 2 * l.pad;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1, 1);
    in.assign(static_cast<size_t>(l.cin) * hp * wp + 64, 0.0f);
    for (auto& v : in) v = d(rng);
    wt.resize(static_cast<size_t>(l.cout) * K);
    for (auto& v : wt) v = d(rng);
    bias.resize(l.cout);
    for (auto& v : bias) v = d(rng);
    outA.assign(static_cast<size_t>(l.cout) * N, 0.0f);
    outB.assign(static_cast<size_t>(l.cout) * N, 1.0f);
    offK.resize(K);
    for (int k = 0; k < K; ++k) {
      const int ci = k / ks, t = k % ks;
      offK[k] = ci * hp * wp + (t / l.kernel) * wp + t % l.kernel;
    }
    column = static_cast<float*>(aligned_alloc(64, 61440));
    tileC = column + 7680;
  }

  const float* Pos(int s) const { return in.data() + (s / ow) * l.stride * wp + (s % ow) * l.stride; }

  void Gather(int k0, int kTile, int p0, int nTile, int nPad) {
    for (int r = 0; r < kTile; ++r) {
      float* row = column + r * nPad;
      const intptr_t o = offK[k0 + r];
      for (int j = 0; j < nTile; ++j) row[j] = Pos(p0 + j)[o];
      for (int j = nTile; j < nPad; ++j) row[j] = 0;
    }
  }

  void WriteOutRows(int c0, int p0, int nTile, int nPad) {
    for (int m = 0; m < kM; ++m)
      for (int j = 0; j < nTile; ++j) {
        float v = tileC[m * nPad + j] + bias[c0 + m];
        outA[static_cast<size_t>(c0 + m) * N + p0 + j] = v > 0.0f ? v : 0.0f;
      }
  }

  // kernelOnly: the gather is done once per tile (first depth block's content
  // is reused), so only the products are timed.
  void Columns(bool kernelOnly) {
    for (int c0 = 0; c0 < l.cout; c0 += kM)
      for (int p0 = 0; p0 < N; p0 += kN) {
        const int nTile = std::min(N - p0, kN), nPad = (nTile + 7) & ~7;
        for (int k0 = 0; k0 < K; k0 += kK) {
          const int kTile = std::min(K - k0, kK);
          if (!kernelOnly || k0 == 0) Gather(k0, kTile, p0, nTile, nPad);
          Micro(wt.data() + static_cast<size_t>(c0) * K + k0, K, column, nPad, tileC, nPad, kM, nPad, kTile, k0 > 0);
        }
        if (!kernelOnly) WriteOutRows(c0, p0, nTile, nPad);
      }
  }

  template <int P, int V>
  void LanesRun(bool kernelOnly) {
    float* const wT = column;  // 64 x 64
    const float* ptr[kN + 8];
    for (int c0 = 0; c0 < l.cout; c0 += kM)
      for (int p0 = 0; p0 < N; p0 += kN) {
        const int nTile = std::min(N - p0, kN);
        const int nBlock = nTile / P * P;  // the prototype leaves the rest
        for (int j = 0; j < nTile; ++j) ptr[j] = Pos(p0 + j);
        for (int k0 = 0; k0 < K; k0 += kK) {
          const int kTile = std::min(K - k0, kK);
          if (!kernelOnly || k0 == 0) {
            const float* a = wt.data() + static_cast<size_t>(c0) * K + k0;
            for (int c = 0; c < kM; c += 8)
              for (int k = 0; k + 8 <= kTile; k += 8) Transpose8(a + static_cast<size_t>(c) * K + k, K, wT + k * kM + c, kM);
          }
          Lanes<P, V>(wT, ptr, offK.data() + k0, tileC, nBlock, kTile, k0 > 0);
        }
        if (!kernelOnly) {
          for (int j = 0; j + 8 <= nBlock; j += 8)
            for (int c = 0; c < kM; c += 8) {
              float t[64];
              Transpose8(tileC + j * kM + c, kM, t, 8);
              for (int r = 0; r < 8; ++r) {
                __m256 v = _mm256_add_ps(_mm256_loadu_ps(t + 8 * r), _mm256_set1_ps(bias[c0 + c + r]));
                _mm256_storeu_ps(outB.data() + static_cast<size_t>(c0 + c + r) * N + p0 + j,
                                 _mm256_max_ps(v, _mm256_setzero_ps()));
              }
            }
        }
      }
  }
};

template <typename Fn>
double Time(Fn fn) {
  fn();
  double best = 1e30;
  for (int r = 0; r < 7; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) fn();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / 5);
  }
  return best;
}

}  // namespace

int main() {
  const Layer layers[] = {
      {"3x3s1_64to64_56", 64, 64, 56, 56, 3, 1, 1},
      {"3x3s1_256to256_14", 256, 256, 14, 14, 3, 1, 1},
      {"1x1_256to64_56", 256, 64, 56, 56, 1, 1, 0},
      {"3x3s2_128to128_28", 128, 128, 28, 28, 3, 2, 1},
  };
  std::printf("layer | arrangement | ms | GFLOP/s | vs columns\n");
  for (const Layer& l : layers) {
    Run run(l);
    const double flops = 2.0 * l.cout * run.N * run.K;
    run.Columns(false);
    run.LanesRun<3, 4>(false);
    // Agreement on the positions both computed (whole groups of 24 positions
    // for the lanes write-out: checked where the lanes run wrote).
    size_t diff = 0, checked = 0;
    for (int c = 0; c < l.cout; ++c)
      for (int s = 0; s < run.N; ++s) {
        const float b = run.outB[static_cast<size_t>(c) * run.N + s];
        if (b == 1.0f) continue;
        ++checked;
        if (std::memcmp(&b, &run.outA[static_cast<size_t>(c) * run.N + s], 4) != 0) ++diff;
      }
    const double tc = Time([&] { run.Columns(false); });
    const double tck = Time([&] { run.Columns(true); });
    const double t34 = Time([&] { run.LanesRun<3, 4>(false); });
    const double t34k = Time([&] { run.LanesRun<3, 4>(true); });
    const double t62 = Time([&] { run.LanesRun<6, 2>(false); });
    const double t62k = Time([&] { run.LanesRun<6, 2>(true); });
    auto row = [&](const char* n, double t, double ref) {
      std::printf("%s | %s | %.3f | %.1f | %.2f\n", l.name, n, t * 1e3, flops / t * 1e-9, ref / t);
    };
    row("columns 4x24", tc, tc);
    row("columns 4x24 kernel only", tck, tck);
    row("lanes 3pos x 32ch", t34, tc);
    row("lanes 3pos x 32ch kernel only", t34k, tck);
    row("lanes 6pos x 16ch", t62, tc);
    row("lanes 6pos x 16ch kernel only", t62k, tck);
    std::printf("%s | bits: %zu of %zu checked outputs differ\n", l.name, diff, checked);
  }
  return 0;
}

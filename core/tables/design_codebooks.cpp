// Writes core/CoreCodebooks.cpp: the two vector codebooks of the core frame with their stem
// tables, "LPC_VQB" (4096 predictor vectors of 4 coefficients, Q13) and "HIF_IB16" (1024
// high-frequency vectors of 32 values, Q4, two signed bytes per int, low byte first).
//
// Build and run (from the repository root; the build has the target core_design_codebooks):
//     cmake --build build/release --target core_design_codebooks
//     build/release/core/core_design_codebooks > core/CoreCodebooks.cpp
// Options: --seed N (training data seed, default 1), --lpc FILE and --hif FILE (train on these
// vectors instead of the synthetic ones), --report (print held-out distortion of both codebooks,
// stem-then-group search against exhaustive search, instead of the table).
// --judge-lpc FILE and --judge-hif FILE (with --report): measure on these held-out vectors instead
// of synthetic ones; the predictor lines then also carry R1..R4 / R0 after the coefficients (the
// core_book_stats tool writes both files), and the report adds the mean prediction gain of the
// unquantised and of the chosen coefficients.
// Training vector files (text, '#' starts a comment): "--lpc": one vector per line, 4 predictor
// coefficients (prediction x[n] ~ sum a[k] x[n-k], k = 1..4), anything after them ignored;
// "--hif": one vector per line, a count n (1..32) then n subband values already divided by their
// scale factor.
//
// Method: tree-structured LBG. The training vectors are split into S cells by LBG (splitting
// from the centroid, then Lloyd iterations); each cell is then split by LBG into its G = N / S
// vectors, which form the group of that stem, so the encoder's stem-then-group search finds the
// vectors it was trained to find. Values are rounded to their stored precision, and each stem is
// the centroid of its group's stored vectors. The vectors the format fixes keep their index: the
// group holding the nearest vector becomes group 0 and that vector is replaced by the given one.
// Last, up to 20 Lloyd rounds under the encoder's own stem-then-group search move every vector
// to the centroid of the training vectors that search gives it (the given values held), the
// stems following; the round of least distortion is kept.
// High-frequency vectors are compared over their first n values (n = 8, 16, 24 or 32, as the
// encoder's search is called), and a training vector moves only its first n values.
// Everything is deterministic: the same options give the same file byte for byte.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Rng { // splitmix64
    uint64_t s;
    uint64_t Next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
    double Between(double a, double b) { return a + (b - a) * Uniform(); }
    double Gauss() {
        const double u = 1.0 - Uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * Uniform());
    }
};

// Training vectors of one dimension; len[i] values of vector i take part (the rest are unused).
struct TrainSet {
    int dim = 0;
    std::vector<double> v;
    std::vector<int> len;
    size_t Count() const { return len.size(); }
    const double* At(size_t i) const { return &v[i * dim]; }
};

double Dist(const double* x, const double* c, int n) {
    double d = 0.0;
    for (int k = 0; k < n; ++k)
        d += (x[k] - c[k]) * (x[k] - c[k]);
    return d;
}

int Nearest(const double* x, int n, const std::vector<double>& book, int dim, int first, int count,
            double* bestDist) {
    int best = first;
    double bd = 1e300;
    for (int j = first; j < first + count; ++j) {
        const double d = Dist(x, &book[size_t(j) * dim], n);
        if (d < bd) {
            bd = d;
            best = j;
        }
    }
    if (bestDist) *bestDist = bd;
    return best;
}

// Lloyd iterations on the vectors `members` of `ts`; returns the final assignment.
std::vector<int> Lloyd(const TrainSet& ts, const std::vector<size_t>& members, std::vector<double>& book,
                       int iterations) {
    const int dim = ts.dim;
    const int k = int(book.size() / dim);
    std::vector<int> cell(members.size(), 0);
    double last = 1e300;
    for (int it = 0; it < iterations; ++it) {
        std::vector<double> sum(book.size(), 0.0);
        std::vector<double> cnt(book.size(), 0.0);
        std::vector<int> pop(k, 0);
        double total = 0.0;
        for (size_t m = 0; m < members.size(); ++m) {
            const double* x = ts.At(members[m]);
            const int n = ts.len[members[m]];
            double d = 0.0;
            cell[m] = Nearest(x, n, book, dim, 0, k, &d);
            total += d;
            ++pop[cell[m]];
            for (int c = 0; c < n; ++c) {
                sum[size_t(cell[m]) * dim + c] += x[c];
                cnt[size_t(cell[m]) * dim + c] += 1.0;
            }
        }
        for (size_t c = 0; c < book.size(); ++c)
            if (cnt[c] > 0.0) book[c] = sum[c] / cnt[c];
        // An empty cell takes a point near the most populated cell's vector.
        for (int j = 0; j < k; ++j) {
            if (pop[j] > 0) continue;
            const int big = int(std::max_element(pop.begin(), pop.end()) - pop.begin());
            for (int c = 0; c < dim; ++c)
                book[size_t(j) * dim + c] = book[size_t(big) * dim + c] * (1.0 + 1e-3 * (c + 1));
            pop[big] /= 2;
            pop[j] = 1;
        }
        if (last - total <= 1e-5 * total) break;
        last = total;
    }
    return cell;
}

// LBG from the centroid by splitting up to k vectors.
std::vector<double> Lbg(const TrainSet& ts, const std::vector<size_t>& members, int k) {
    const int dim = ts.dim;
    std::vector<double> book(dim, 0.0);
    Lloyd(ts, members, book, 1);
    while (int(book.size() / dim) < k) {
        const int have = int(book.size() / dim);
        const int add = std::min(have, k - have);
        for (int j = 0; j < add; ++j)
            for (int c = 0; c < dim; ++c) {
                const double x = book[size_t(j) * dim + c];
                const double e = 0.01 * (std::fabs(x) + 0.01) * ((c & 1) ? 1.0 : -1.0);
                book[size_t(j) * dim + c] = x + e;
                book.push_back(x - e);
            }
        Lloyd(ts, members, book, 12);
    }
    return book;
}

struct Design {
    int size, dim, stems, shift, lo, hi;
    std::vector<int> book; // size * dim stored integers
    std::vector<int> stem; // stems * dim stored integers
};

int Store(double x, int shift, int lo, int hi) {
    const double q = std::floor(x * double(1 << shift) + 0.5);
    return int(std::min(std::max(q, double(lo)), double(hi)));
}

// Trains the codebook: stems first, then each stem's cell into its group.
void Train(const TrainSet& ts, Design& d) {
    const int g = d.size / d.stems;
    std::vector<size_t> all(ts.Count());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = i;
    std::vector<double> stems = Lbg(ts, all, d.stems);
    const std::vector<int> cell = Lloyd(ts, all, stems, 1);
    d.book.assign(size_t(d.size) * d.dim, 0);
    for (int s = 0; s < d.stems; ++s) {
        std::vector<size_t> members;
        for (size_t i = 0; i < all.size(); ++i)
            if (cell[i] == s) members.push_back(i);
        std::vector<double> group = Lbg(ts, members, g);
        for (int j = 0; j < g * d.dim; ++j)
            d.book[size_t(s) * g * d.dim + j] = Store(group[j], d.shift, d.lo, d.hi);
    }
}

// Puts the given vector (its first `n` values) at index `index` of group 0: the group holding
// the vector nearest to it is swapped into place 0, and its nearest vector (from `index` on) is
// replaced and moved to `index`.
void PlaceGiven(Design& d, const int* given, int n, int index) {
    const int g = d.size / d.stems;
    auto dist = [&](int v) {
        double s = 0.0;
        for (int c = 0; c < n; ++c)
            s += double(d.book[size_t(v) * d.dim + c] - given[c]) *
                 double(d.book[size_t(v) * d.dim + c] - given[c]);
        return s;
    };
    int best = index;
    for (int v = index; v < d.size; ++v)
        if (dist(v) < dist(best)) best = v;
    const int from = best / g;
    if (from != 0 && index == 0)
        for (int j = 0; j < g * d.dim; ++j)
            std::swap(d.book[size_t(from) * g * d.dim + j], d.book[j]);
    if (index != 0) {
        best = index;
        for (int v = index; v < g; ++v)
            if (dist(v) < dist(best)) best = v;
    } else {
        best = best % g;
    }
    for (int c = 0; c < d.dim; ++c)
        std::swap(d.book[size_t(best) * d.dim + c], d.book[size_t(index) * d.dim + c]);
    for (int c = 0; c < n; ++c)
        d.book[size_t(index) * d.dim + c] = given[c];
}

// The stored codebook and stems as values (stored integers over 2^shift).
void Values(const Design& d, std::vector<double>& book, std::vector<double>& stem) {
    book.resize(d.book.size());
    stem.resize(d.stem.size());
    for (size_t i = 0; i < book.size(); ++i)
        book[i] = d.book[i] / double(1 << d.shift);
    for (size_t i = 0; i < stem.size(); ++i)
        stem[i] = d.stem[i] / double(1 << d.shift);
}

void MakeStems(Design& d) {
    const int g = d.size / d.stems;
    d.stem.assign(size_t(d.stems) * d.dim, 0);
    for (int s = 0; s < d.stems; ++s)
        for (int c = 0; c < d.dim; ++c) {
            double sum = 0.0;
            for (int j = 0; j < g; ++j)
                sum += d.book[(size_t(s) * g + j) * d.dim + c];
            d.stem[size_t(s) * d.dim + c] = Store(sum / g / double(1 << d.shift), d.shift, d.lo, d.hi);
        }
}

// Distortion of the training vectors under the stem-then-group search of the stored design;
// with `sum` and `cnt` given, also the per-value sums of the vectors each codebook vector wins.
double SearchedDistortion(const TrainSet& ts, const Design& d, std::vector<double>* sum,
                          std::vector<double>* cnt) {
    const int g = d.size / d.stems;
    std::vector<double> book, stem;
    Values(d, book, stem);
    double total = 0.0;
    for (size_t i = 0; i < ts.Count(); ++i) {
        const double* x = ts.At(i);
        const int n = ts.len[i];
        const int st = Nearest(x, n, stem, d.dim, 0, d.stems, nullptr);
        double dist = 0.0;
        const int v = Nearest(x, n, book, d.dim, st * g, g, &dist);
        total += dist;
        if (sum != nullptr)
            for (int c = 0; c < n; ++c) {
                (*sum)[size_t(v) * d.dim + c] += x[c];
                (*cnt)[size_t(v) * d.dim + c] += 1.0;
            }
    }
    return total;
}

// Lloyd rounds under the encoder's own search: every training vector goes to the vector the
// stem-then-group search picks, each vector moves to the centroid of what it won (the first
// held[v] values of vector v stay: the given values), the stems are made again; the round of
// least distortion is kept.
void RefineForSearch(const TrainSet& ts, Design& d, const std::vector<int>& held, int rounds) {
    Design best = d;
    double bestDist = SearchedDistortion(ts, d, nullptr, nullptr);
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> sum(d.book.size(), 0.0), cnt(d.book.size(), 0.0);
        SearchedDistortion(ts, d, &sum, &cnt);
        for (int v = 0; v < d.size; ++v)
            for (int c = held[size_t(v)]; c < d.dim; ++c) {
                const size_t at = size_t(v) * d.dim + c;
                if (cnt[at] > 0.0) d.book[at] = Store(sum[at] / cnt[at], d.shift, d.lo, d.hi);
            }
        MakeStems(d);
        const double dist = SearchedDistortion(ts, d, nullptr, nullptr);
        if (dist < bestDist) {
            bestDist = dist;
            best = d;
        }
    }
    d = best;
}

// ---- synthetic training data ----

// Direct-form coefficients a[1..4] (x[n] ~ sum a[k] x[n-k]) from reflection coefficients.
void StepUp(const double* refl, double* a) {
    double cur[5] = {0, 0, 0, 0, 0};
    for (int m = 1; m <= 4; ++m) {
        double next[5] = {0, 0, 0, 0, 0};
        next[m] = refl[m - 1];
        for (int i = 1; i < m; ++i)
            next[i] = cur[i] - refl[m - 1] * cur[m - i];
        std::memcpy(cur, next, sizeof cur);
    }
    for (int k = 0; k < 4; ++k)
        a[k] = cur[k + 1];
}

// Order-4 predictor of a block of an AR source (autocorrelation method, Levinson recursion);
// always stable. Returns false for a silent block.
bool EstimatePredictor(const std::vector<double>& x, double* a) {
    double r[5];
    for (int l = 0; l <= 4; ++l) {
        r[l] = 0.0;
        for (size_t n = l; n < x.size(); ++n)
            r[l] += x[n] * x[n - l];
    }
    if (r[0] <= 0.0) return false;
    double refl[4];
    double cur[5] = {0, 0, 0, 0, 0};
    double err = r[0];
    for (int m = 1; m <= 4; ++m) {
        double acc = r[m];
        for (int i = 1; i < m; ++i)
            acc -= cur[i] * r[m - i];
        refl[m - 1] = acc / err;
        double next[5] = {0, 0, 0, 0, 0};
        next[m] = refl[m - 1];
        for (int i = 1; i < m; ++i)
            next[i] = cur[i] - refl[m - 1] * cur[m - i];
        std::memcpy(cur, next, sizeof cur);
        err *= 1.0 - refl[m - 1] * refl[m - 1];
    }
    for (int k = 0; k < 4; ++k)
        a[k] = cur[k + 1];
    return true;
}

TrainSet SyntheticLpc(uint64_t seed, size_t count) {
    Rng rng{seed * 0x2545F4914F6CDD1Dull + 11};
    TrainSet ts;
    ts.dim = 4;
    std::vector<double> x(64 + 8);
    while (ts.Count() < count) {
        double refl[4];
        if (rng.Uniform() < 0.5) { // tonal: a resonance, strongly predictable
            refl[0] = (rng.Uniform() < 0.5 ? -1.0 : 1.0) * rng.Between(0.5, 0.99);
            refl[1] = -rng.Between(0.5, 0.98);
            refl[2] = rng.Between(-0.5, 0.5);
            refl[3] = rng.Between(-0.5, 0.5);
        } else { // general coloured noise
            refl[0] = rng.Between(-0.95, 0.95);
            refl[1] = rng.Between(-0.8, 0.8);
            refl[2] = rng.Between(-0.6, 0.6);
            refl[3] = rng.Between(-0.5, 0.5);
        }
        double src[4];
        StepUp(refl, src);
        double h[4] = {0, 0, 0, 0};
        for (size_t n = 0; n < x.size() + 64; ++n) { // 64 samples of settling, then the block
            const double y = src[0] * h[0] + src[1] * h[1] + src[2] * h[2] + src[3] * h[3] + rng.Gauss();
            h[3] = h[2];
            h[2] = h[1];
            h[1] = h[0];
            h[0] = y;
            if (n >= 64) x[n - 64] = y;
        }
        double a[4];
        if (!EstimatePredictor(x, a)) continue;
        bool fits = true;
        for (double c : a)
            fits = fits && std::fabs(c) < 32767.0 / 8192.0;
        if (!fits) continue;
        ts.v.insert(ts.v.end(), a, a + 4);
        ts.len.push_back(4);
    }
    return ts;
}

TrainSet SyntheticHif(uint64_t seed, size_t count) {
    Rng rng{seed * 0x2545F4914F6CDD1Dull + 23};
    TrainSet ts;
    ts.dim = 32;
    static const int kLengths[4] = {8, 16, 24, 32};
    while (ts.Count() < count) {
        const int n = kLengths[ts.Count() % 4];
        double v[32] = {};
        const double kind = rng.Uniform();
        const double f = rng.Between(0.0, 3.14159265358979);
        const double ph = rng.Between(0.0, 6.28318530717959);
        const double onset = rng.Between(0.0, n);
        const double decay = rng.Between(0.02, 0.3);
        for (int k = 0; k < n; ++k) {
            if (kind < 0.35)
                v[k] = rng.Gauss(); // noise
            else if (kind < 0.55)
                v[k] = (rng.Uniform() < 0.5 ? -1 : 1) * -std::log(1.0 - rng.Uniform()); // spiky
            else if (kind < 0.8)
                v[k] = std::cos(f * k + ph) + 0.2 * rng.Gauss(); // tonal
            else                                                 // attack and decay
                v[k] = (k < onset ? 0.05 : std::exp(-decay * (k - onset))) * rng.Gauss();
        }
        double e = 0.0;
        for (int k = 0; k < n; ++k)
            e += v[k] * v[k];
        if (e <= 0.0) continue;
        const double norm = 1.0 / std::sqrt(e / n);
        for (int k = 0; k < n; ++k)
            v[k] = std::min(std::max(v[k] * norm, -127.0 / 16), 127.0 / 16);
        ts.v.insert(ts.v.end(), v, v + 32);
        ts.len.push_back(n);
    }
    return ts;
}

bool ReadVectors(const char* path, int dim, bool counted, TrainSet& ts) {
    std::ifstream in(path);
    if (!in) return false;
    ts.dim = dim;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream s(line);
        int n = dim;
        if (counted && !(s >> n)) continue;
        if (n < 1 || n > dim) return false;
        double v[32] = {};
        int got = 0;
        while (got < n && s >> v[got])
            ++got;
        if (got == 0 && !counted) continue;
        if (got != n) return false;
        ts.v.insert(ts.v.end(), v, v + dim);
        ts.len.push_back(n);
    }
    return ts.Count() > 0;
}

// ---- report ----

void Report(const char* name, const Design& d, const TrainSet& test) {
    const int g = d.size / d.stems;
    std::vector<double> book, stem;
    Values(d, book, stem);
    // Figures per vector length n (index n), summed over the held-out vectors of that length.
    std::vector<double> signal(33, 0.0), tree(33, 0.0), full(33, 0.0);
    std::vector<size_t> same(33, 0), count(33, 0);
    const std::vector<double> zero(32, 0.0);
    for (size_t i = 0; i < test.Count(); ++i) {
        const double* x = test.At(i);
        const int n = test.len[i];
        const int s = Nearest(x, n, stem, d.dim, 0, d.stems, nullptr);
        double dt = 0, df = 0;
        const int t = Nearest(x, n, book, d.dim, s * g, g, &dt);
        const int e = Nearest(x, n, book, d.dim, 0, d.size, &df);
        signal[n] += Dist(x, zero.data(), n);
        tree[n] += dt;
        full[n] += df;
        same[n] += t == e;
        ++count[n];
    }
    for (int n = 1; n <= 32; ++n)
        if (count[n] > 0)
            std::printf("%s, %2d values: %zu held-out vectors; mean squared error per value: "
                        "stem-then-group %.5f, exhaustive %.5f; SNR %.2f dB against %.2f dB; "
                        "same vector in %.1f%%\n",
                        name, n, count[n], tree[n] / (count[n] * n), full[n] / (count[n] * n),
                        10 * std::log10(signal[n] / tree[n]), 10 * std::log10(signal[n] / full[n]),
                        100.0 * same[n] / count[n]);
}

// Prediction gain in dB of coefficients a on a band whose autocorrelation divided by R0 is r:
// R0 over the residual's energy sum_ij b_i b_j R|i-j|, b = (1, -a1, .., -a4).
double PredictionGain(const double* a, const double* r) {
    const double b[5] = {1.0, -a[0], -a[1], -a[2], -a[3]};
    const double rr[5] = {1.0, r[0], r[1], r[2], r[3]};
    double e = 0.0;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j)
            e += b[i] * b[j] * rr[i > j ? i - j : j - i];
    return -10.0 * std::log10(std::max(e, 1e-12));
}

// Mean prediction gain over the held-out predictors (coefficients, then R1..R4 / R0 per line):
// unquantised, stem-then-group and exhaustive choice of the codebook's vector.
void ReportGain(const Design& d, const char* path) {
    std::ifstream in(path);
    const int g = d.size / d.stems;
    std::vector<double> book, stem;
    Values(d, book, stem);
    double sum[3] = {}, worst = 0.0;
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line.substr(0, line.find('#')));
        double a[4], r[4];
        if (!(s >> a[0] >> a[1] >> a[2] >> a[3] >> r[0] >> r[1] >> r[2] >> r[3])) continue;
        const int st = Nearest(a, 4, stem, 4, 0, d.stems, nullptr);
        const int t = Nearest(a, 4, book, 4, st * g, g, nullptr);
        const int e = Nearest(a, 4, book, 4, 0, d.size, nullptr);
        const double gu = PredictionGain(a, r), gt = PredictionGain(&book[size_t(t) * 4], r);
        sum[0] += gu;
        sum[1] += gt;
        sum[2] += PredictionGain(&book[size_t(e) * 4], r);
        worst = std::max(worst, gu - gt);
        ++n;
    }
    if (n == 0) {
        std::printf("LPC_VQB: no held-out predictors in %s\n", path);
        return;
    }
    std::printf("LPC_VQB, %zu held-out predictors: mean prediction gain unquantised %.3f dB, "
                "stem-then-group %.3f dB (loss %.3f dB, worst %.2f dB), exhaustive %.3f dB (loss %.3f dB)\n",
                n, sum[0] / n, sum[1] / n, (sum[0] - sum[1]) / n, worst, sum[2] / n, (sum[0] - sum[2]) / n);
}

// ---- output ----

void PrintInts(const char* decl, const std::vector<int>& v, int perRow) {
    std::printf("%s = {\n", decl);
    for (size_t i = 0; i < v.size(); i += perRow) {
        std::printf("   ");
        for (size_t j = i; j < std::min(v.size(), i + perRow); ++j)
            std::printf(" %d,", v[j]);
        std::printf("\n");
    }
    std::printf("};\n\n");
}

std::vector<int> PackBytes(const std::vector<int>& v) {
    std::vector<int> out(v.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (v[2 * i] & 0xFF) | ((v[2 * i + 1] & 0xFF) << 8);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    uint64_t seed = 1;
    const char* lpcPath = nullptr;
    const char* hifPath = nullptr;
    const char* judgeLpc = nullptr;
    const char* judgeHif = nullptr;
    bool report = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--lpc") && i + 1 < argc)
            lpcPath = argv[++i];
        else if (!std::strcmp(argv[i], "--hif") && i + 1 < argc)
            hifPath = argv[++i];
        else if (!std::strcmp(argv[i], "--judge-lpc") && i + 1 < argc)
            judgeLpc = argv[++i];
        else if (!std::strcmp(argv[i], "--judge-hif") && i + 1 < argc)
            judgeHif = argv[++i];
        else if (!std::strcmp(argv[i], "--report"))
            report = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seed N] [--lpc FILE] [--hif FILE] [--report [--judge-lpc FILE] "
                         "[--judge-hif FILE]]\n",
                         argv[0]);
            return 2;
        }
    }
    TrainSet lpc, hif;
    if (lpcPath ? !ReadVectors(lpcPath, 4, false, lpc) : (lpc = SyntheticLpc(seed, 40000), false)) {
        std::fprintf(stderr, "cannot read LPC training vectors from %s\n", lpcPath);
        return 1;
    }
    if (hifPath ? !ReadVectors(hifPath, 32, true, hif) : (hif = SyntheticHif(seed, 16000), false)) {
        std::fprintf(stderr, "cannot read high-frequency training vectors from %s\n", hifPath);
        return 1;
    }

    Design lpcD{4096, 4, 64, 13, -32768, 32767, {}, {}};
    Train(lpc, lpcD);
    static const int kLpcVector0[4] = {9928, -2618, -1093, -1263};
    PlaceGiven(lpcD, kLpcVector0, 4, 0);
    MakeStems(lpcD);
    std::vector<int> lpcHeld(4096, 0);
    lpcHeld[0] = 4;
    RefineForSearch(lpc, lpcD, lpcHeld, 20);

    Design hifD{1024, 32, 32, 4, -128, 127, {}, {}};
    Train(hif, hifD);
    static const int kHifVector0[32] = {};
    static const int kHifVector1[8] = {-4, -2, 2, 1, -16, -10, 1, 3};
    PlaceGiven(hifD, kHifVector0, 32, 0);
    PlaceGiven(hifD, kHifVector1, 8, 1);
    MakeStems(hifD);
    std::vector<int> hifHeld(1024, 0);
    hifHeld[0] = 32;
    hifHeld[1] = 8;
    RefineForSearch(hif, hifD, hifHeld, 20);

    if (report) {
        TrainSet held;
        if (judgeLpc != nullptr && !ReadVectors(judgeLpc, 4, false, held)) {
            std::fprintf(stderr, "cannot read held-out predictors from %s\n", judgeLpc);
            return 1;
        }
        Report("LPC_VQB", lpcD, judgeLpc != nullptr ? held : SyntheticLpc(seed + 1000, 20000));
        if (judgeLpc != nullptr) ReportGain(lpcD, judgeLpc);
        held = TrainSet();
        if (judgeHif != nullptr && !ReadVectors(judgeHif, 32, true, held)) {
            std::fprintf(stderr, "cannot read held-out high-frequency vectors from %s\n", judgeHif);
            return 1;
        }
        Report("HIF_IB16", hifD, judgeHif != nullptr ? held : SyntheticHif(seed + 1000, 8000));
        return 0;
    }
    std::printf("// Generated by core/tables/design_codebooks.cpp (core/tables/README.md says how to "
                "run it). Do not edit.\n#include \"core/internal/VQ.h\"\n\n");
    std::printf("// \"LPC_VQB\": 4096 vectors of 4 predictor coefficients, Q13.\n");
    PrintInts("const int kLPC_QBCodebook[4096 * 4]", lpcD.book, 16);
    std::printf("// \"HIF_IB16\": 1024 vectors of 32 values, Q4, two signed bytes per int (low byte "
                "first).\n");
    PrintInts("const int kHIF_IBCodebook[1024 * 16]", PackBytes(hifD.book), 8);
    PrintInts("static const int kLPC_QBStems[64 * 4]", lpcD.stem, 16);
    PrintInts("static const int kHIF_IBStems[32 * 16]", PackBytes(hifD.stem), 8);
    std::printf("const struct_VQStemTableInit kLPC_QBStemInit = {6, 4, 1, 13, kLPC_QBStems};\n");
    std::printf("const struct_VQStemTableInit kHIF_IBStemInit = {5, 32, 2, 4, kHIF_IBStems};\n");
    return 0;
}

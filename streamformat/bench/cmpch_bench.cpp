// Throughput of the bit packer's field and unary packing and of the CRC-16, which run on
// every frame.
#include "streamformat/CmpCh.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Fields or codes packed per iteration, 16384; also the item count behind the reported rates.
constexpr int kFields = 1 << 14;

// Random input made before timing starts. The fixed seed gives the same fields on each run, so
// results can be compared.
struct Fields {
    std::vector<int> bits;
    std::vector<unsigned> values;
    long long totalBits = 0;
    explicit Fields(int maxBits) {
        std::mt19937 rng(1);
        for (int i = 0; i < kFields; ++i) {
            bits.push_back(1 + static_cast<int>(rng() % static_cast<unsigned>(maxBits)));
            // A full 32-bit draw, not cut to the field's width, so the packer is also handed bits
            // above the field.
            values.push_back(static_cast<unsigned>(rng()));
            totalBits += bits.back();
        }
    }
};

// Pack1Word over random fields of 1..range(1) bits into words of range(0) bits.
void BM_Pack1Word(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const Fields f(static_cast<int>(state.range(1)));
    // The division rounds down, so the four extra words take the partly filled last word and leave
    // some room. At 12 bits maximum, fields average 6.5 bits, or roughly 3,300 words of 32 bits.
    std::vector<int> buffer(static_cast<size_t>(f.totalBits / width + 4));
    CCmpCh packer(width);
    packer.pnBuffer = buffer.data();
    packer.nBufSizeWords = static_cast<int>(buffer.size());
    for (auto _ : state) {
        // The buffer has room for a single pass, so packing must restart at its beginning in each
        // iteration.
        packer.ResetBuffer();
        for (int i = 0; i < kFields; ++i)
            packer.Pack1Word(f.bits[i], f.values[i]);
        packer.PackLastWord();
        // Together these two make the compiler treat the packed words as used; otherwise it could
        // drop the stores being timed.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (f.totalBits / 8));
    state.SetItemsProcessed(state.iterations() * kFields);
}
// Pairs of word width and longest field.
BENCHMARK(BM_Pack1Word)->Args({32, 32})->Args({32, 12})->Args({24, 12})->Args({16, 12})->Args({14, 12});

// PackUnaryWord with small codes (0..15 zero bits), as residual coders produce them.
void BM_PackUnaryWord(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    std::vector<unsigned> codes;
    long long totalBits = 0;
    for (int i = 0; i < kFields; ++i) {
        codes.push_back(rng() % 16);
        // A code costs its zero bits and one closing bit, so code 5 takes 6 bits. This total sizes
        // the buffer and gives the byte rate.
        totalBits += codes.back() + 1;
    }
    std::vector<int> buffer(static_cast<size_t>(totalBits / width + 4));
    CCmpCh packer(width);
    packer.pnBuffer = buffer.data();
    packer.nBufSizeWords = static_cast<int>(buffer.size());
    for (auto _ : state) {
        packer.ResetBuffer();
        for (unsigned c : codes)
            packer.PackUnaryWord(c);
        packer.PackLastWord();
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * (totalBits / 8));
    state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_PackUnaryWord)->Arg(32)->Arg(16);

// Times the plain byte form of the CRC. Filling the data stays outside the timed loop.
void BM_Crc16(benchmark::State& state) {
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)));
    std::mt19937 rng(3);
    for (auto& b : data)
        b = static_cast<unsigned char>(rng());
    for (auto _ : state)
        benchmark::DoNotOptimize(crc16(data.data(), static_cast<int>(data.size())));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The word-buffer forms, as header writers and readers call them.
void BM_KTLLLcrc16Words(benchmark::State& state) {
    // The argument is in bytes and should be a multiple of 4; 4096 gives 1024 words.
    std::vector<int> words(static_cast<size_t>(state.range(0)) / 4);
    std::mt19937 rng(4);
    for (auto& w : words)
        w = static_cast<int>(rng());
    const unsigned bytes = static_cast<unsigned>(words.size() * 4);
    for (auto _ : state)
        benchmark::DoNotOptimize(KTLLLcrc16(words.data(), 0u, bytes, false));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_KTLLLcrc16Words)->Arg(4096);

// Times the longer overload, which is given a separate word value and the index of the last word
// in addition to the buffer and byte range.
void BM_KTLLLcrc16Packing(benchmark::State& state) {
    std::vector<int> words(static_cast<size_t>(state.range(0)) / 4);
    std::mt19937 rng(5);
    for (auto& w : words)
        w = static_cast<int>(rng());
    const unsigned bytes = static_cast<unsigned>(words.size() * 4);
    const unsigned last = static_cast<unsigned>(words.size() - 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(KTLLLcrc16(words.data(), 0x12345678u, last, 0u, bytes, 32u, false));
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_KTLLLcrc16Packing)->Arg(4096);

} // namespace

BENCHMARK_MAIN();

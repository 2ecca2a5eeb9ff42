// Analysis of 6 channels of 48 kHz audio through the 32-band bank and fixed-point synthesis
// back, as the encoder runs it per frame. Goal: at least 100 times real time for 5.1 on one
// core, that is 28.8 million samples per second (items per second below).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "core/CAnalSynthQMFCore.h"

namespace {

void BM_Core32BandAnalysisAndSynthesis6Ch(benchmark::State& state) {
    constexpr int kChannels = 6; // 5 core channels and one extended channel slot
    constexpr int kFrame = 4096; // samples per channel per call
    constexpr int kBlocks = kFrame / 32;
    constexpr int kRow = kBlocks + 4;
    CoreBankConfig config;
    config.m_nCoreInputRate = 48000;
    config.m_nNumCoreCh = 5;
    config.m_nExtendedChannels = 1;
    std::vector<std::vector<float>> input(kChannels, std::vector<float>(kFrame));
    for (int c = 0; c < kChannels; ++c) {
        for (int i = 0; i < kFrame; ++i)
            input[c][i] = static_cast<float>(4e6 * std::sin(0.01 * (c + 1) * i) + 1e5 * std::sin(1.3 * i));
        config.m_pCoreInput[0][c] = input[c].data();
    }
    std::vector<float> subbands(kChannels * 32 * kRow);
    std::vector<int> decoded(kChannels * 32 * kRow);
    std::vector<int> recon(kChannels * kFrame);
    config.m_pSubbandBuf = subbands.data();
    config.m_pDecSubbandBuf = decoded.data();
    config.m_nSubbandRowLength = kRow;
    config.m_pCoreRecon = recon.data();
    config.m_nCoreReconStride = kFrame;
    CAnalSynthQMFCore bank(config);
    // The decoded subbands the synthesis rebuilds from: the analysis output rounded once (the
    // core encoder's quantiser is not part of what is measured).
    bank.AnalQMFCoreAllCh(kBlocks);
    for (size_t i = 0; i < subbands.size(); ++i)
        decoded[i] = static_cast<int>(std::lrint(subbands[i]));
    for (auto _ : state) {
        bank.AnalQMFCoreAllCh(kBlocks);
        bank.AnalQMFSynthCoreAllCh(kBlocks, 0);
        benchmark::DoNotOptimize(subbands.data());
        benchmark::DoNotOptimize(recon.data());
    }
    state.SetItemsProcessed(state.iterations() * kChannels * kFrame);
}
BENCHMARK(BM_Core32BandAnalysisAndSynthesis6Ch);

} // namespace

BENCHMARK_MAIN();

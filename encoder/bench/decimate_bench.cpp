// Throughput of the two-band split of a 192 kHz channel set: Decimate on 8 channels, one
// block of 2 x 1024-sample core frames per iteration; reported as input samples per second
// (all channels counted).
#include <benchmark/benchmark.h>

#include <random>

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

void BM_Decimate8ch192k(benchmark::State& state) {
    const uint32_t frames = 2, core = 1024;
    Config_type cfg(nullptr);
    cfg.AmendPlan().m_nFrameSize = int(core);
    CKTLEncTimeDProc driver(cfg);
    driver.m_nFrmsPerBlock = frames;
    auto* set = new CKTLEncChSetObj(cfg, "hi");
    // spk + 10 skips the ten characters of KTL_CHCFG_, so KTL_CHCFG_LEFT is added with LEFT as the
    // first argument.
    for (const char* spk :
         {"KTL_CHCFG_CENTER", "KTL_CHCFG_LEFT", "KTL_CHCFG_RIGHT", "KTL_CHCFG_SRRD_LEFT",
          "KTL_CHCFG_SRRD_RIGHT", "KTL_CHCFG_LFE_1", "KTL_CHCFG_REAR_SRRD_LEFT", "KTL_CHCFG_REAR_SRRD_RIGHT"})
        set->AddChannel(spk + 10, spk);
    set->m_nFsChSet = 192000;
    set->m_nBitWidth = 24;
    cfg.m_ChSetObjs.push_back(set);
    set->CheckChSetObjs(0);
    // The length is in seconds: 2 x 4 x 1024 = 8192 samples per channel at 192 kHz, about 42.7 ms.
    // The 4 is 192 kHz over a 48 kHz core rate.
    set->ChangeBufferSize(float(frames * 4 * core) / 192000.0f);
    set->SetProcess(driver, 192000);
    // The fixed seed repeats the same input in every run, drawn from the full signed 24-bit range
    // to match m_nBitWidth.
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> d(-8388608, 8388607);
    for (CSampleBin<int>* b : set->m_Channels)
        for (uint32_t i = 0; i < b->GetFrame(); ++i)
            b->m_pFrame[i] = d(rng);
    const uint32_t perBlock = set->m_Channels[0]->GetFrame() * uint32_t(set->m_Channels.size());
    for (auto _ : state) {
        set->Decimate(driver);
        // Makes the compiler treat memory as read here, so it cannot drop the stores of the split.
        benchmark::ClobberMemory();
    }
    // kIsRate divides the total by the elapsed time.
    state.counters["samples_per_second"] =
        benchmark::Counter(double(perBlock) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Decimate8ch192k);

} // namespace

BENCHMARK_MAIN();

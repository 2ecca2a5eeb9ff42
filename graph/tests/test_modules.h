// Module classes shared by the graph tests.
#pragma once

#include <cstdint>

#include "graph/internal/KtlModule.h"

namespace graphtest {

// A module whose settings, parameters, bus assignment and process calls all answer 1 and do
// nothing; a test module derives from it and gives only the block call, operator().
class StubModule : public KtlModule {
  public:
    int32_t getSettings(KtlModuleData*) override { return 1; }
    int32_t setParameter(uint32_t, float) override { return 1; }
    int32_t getParameter(uint32_t, float*) override { return 1; }
    int32_t setParameter(KtlModuleData*) override { return 1; }
    int32_t getParameter(KtlModuleData*) override { return 1; }
    int32_t assignBus(uint32_t, KtlModuleBus*) override { return 1; }
    int32_t unassignBus(KtlModuleBus*) override { return 1; }
    int32_t process(KtlModuleData*) override { return 1; }
};

} // namespace graphtest

#include <vector>

#include "graph/KtlAudioBus.h"

namespace graphtest {

// What a sink saw of one block: its size, a copy of its metadata and the samples of every channel.
struct SeenBlock {
    uint32_t size = 0;
    KtlAudioMetadata md;
    std::vector<std::vector<int32_t>> samples;
};

// The last module of a test graph: takes each block from the read side of its bus (the block
// the chain hands it must be that block), records it and frees it for the writer.
class RecordingSink : public StubModule {
  public:
    explicit RecordingSink(KtlAudioBus* bus) : bus_(bus) { setIdentity(99, "Recording Sink"); }
    void* operator()(void* in) override {
        if (in == nullptr) {
            ++ends;
            return nullptr;
        }
        KtlAudioData* b = nullptr;
        if (bus_->getAudioData(KtlAudioBus::SIDE_READ, b) != 0 || b != in) throw KtlError(99);
        SeenBlock s;
        s.size = b->size;
        s.md = *b->metadata;
        for (uint32_t c = 0; c < b->chCnt; ++c) {
            auto* p = static_cast<int32_t*>(b->chBufs[c].pData);
            s.samples.emplace_back(p, p + b->size);
        }
        seen.push_back(std::move(s));
        b->metadata->valid = 0;
        return in;
    }
    std::vector<SeenBlock> seen;
    int ends = 0;

  private:
    KtlAudioBus* bus_;
};

} // namespace graphtest

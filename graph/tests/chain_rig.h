// A small encode-like chain for the module tests: the audio file input on a ring bus, the
// modules under test, then a RecordingSink on the bus; run by a KtlGraph whose owner callback
// collects the texts the modules report.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "graph/KtlAudioBus.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlGraph.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/test_modules.h"

namespace graphtest {

struct Message {
    int32_t code;
    std::string text;
};

class ChainRig {
  public:
    // Opens the input files with the given time base; block size in samples per channel.
    ChainRig(const std::vector<std::string>& files, uint64_t timeBase, uint32_t channels, uint32_t block,
             uint32_t dataType = 1632) {
        KtlAudioFileInInit init;
        init.fileNames = files;
        init.timeBase = timeBase;
        createRc = moduleObjCreate(KTL_MODULE_AUDIOFILEIN, input, &init, nullptr);
        if (createRc != 0) return;
        bus = std::make_unique<KtlAudioBus>(channels, dataType, block, 2);
        createRc = input->assignBus(1, bus.get());
        sink = std::make_unique<RecordingSink>(bus.get());
        graph.setOwner(this, &ChainRig::onMessage);
    }
    ~ChainRig() {
        graph.clear();
        moduleObjDestroy(input);
    }

    // Runs input -> middle... -> sink; returns the graph's result.
    int32_t run(const std::vector<KtlModule*>& middle) {
        graph.add_filter(input);
        for (KtlModule* m : middle)
            graph.add_filter(m);
        graph.add_filter(sink.get());
        return graph.run();
    }

    static int onMessage(void* self, uint64_t, int32_t code, uint64_t, uint64_t text) {
        static_cast<ChainRig*>(self)->messages.push_back(
            {code, text ? reinterpret_cast<const char*>(uintptr_t(text)) : ""});
        return 0;
    }

    int32_t createRc = 0;
    KtlModule* input = nullptr;
    std::unique_ptr<KtlAudioBus> bus;
    std::unique_ptr<RecordingSink> sink;
    KtlGraph graph;
    std::vector<Message> messages;
};

} // namespace graphtest

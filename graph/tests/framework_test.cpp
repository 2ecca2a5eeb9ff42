// Module base, records, audio bus, graph and module factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "graph/KtlAudioBus.h"
#include "graph/KtlAudioFileIn.h"
#include "graph/KtlGraph.h"
#include "graph/internal/KtlModule.h"
#include "graph/ModuleFactory.h"
#include "graph/tests/test_modules.h"

namespace {

// A module for the graph tests: records its calls, returns a block per pass until its limit,
// may throw an error number at a given call.
class TestModule : public graphtest::StubModule {
  public:
    explicit TestModule(std::vector<std::string>* log, std::string tag) : log_(log), tag_(std::move(tag)) {
        setIdentity(42, "Test Module");
    }
    void* operator()(void* in) override {
        ++calls;
        if (log_) log_->push_back(tag_ + (in ? ":block" : ":null"));
        if (throwAt != 0 && calls == throwAt) throw KtlError(throwCode);
        if (onCall) onCall(calls);
        if (source) return calls <= blocks ? &block_ : nullptr;
        return in;
    }
    int say(const char* text) { return sendMessage(11, 3001, 22, text); }

    int calls = 0;
    bool source = false;
    int blocks = 0;
    int throwAt = 0;
    KtlError throwCode = 0;
    std::function<void(int)> onCall;

  private:
    std::vector<std::string>* log_;
    std::string tag_;
    KtlAudioData block_;
};

TEST(ModuleFramework, FreshModuleAndStates) {
    KtlAudioFileIn m;
    EXPECT_EQ(m.getState(), 1u);
    EXPECT_EQ(m.getId(), 3000u);
    EXPECT_EQ(m.getName(), "KTL Audio File Input Processing Module");
    EXPECT_EQ(m.getVersionMajor(), 1u);
    EXPECT_EQ(m.getVersionMinor(), 0u);
    EXPECT_EQ(m.getVersionRevision(), 0u);
    EXPECT_EQ(m.getBuildStamp(), "Dec  2 2010, 13:37:26");
    EXPECT_EQ(m.getCallback(), nullptr);
    // A concrete uninitialize in state 2 leaves the state at 2.
    EXPECT_EQ(m.open(nullptr), 0);
    EXPECT_EQ(m.getState(), 2u);
    EXPECT_EQ(m.uninitialize(), 0);
    EXPECT_EQ(m.getState(), 2u);
    // The base uninitialize closes an open module and returns an initialized one to open.
    EXPECT_EQ(m.KtlModule::uninitialize(), 0);
    EXPECT_EQ(m.getState(), 1u);
    TestModule t(nullptr, "t");
    t.open(nullptr);
    t.KtlModule::initialize(nullptr);
    EXPECT_EQ(t.getState(), 3u);
    t.setCallback(&t, [](void*, uint64_t, int32_t, uint64_t, uint64_t) { return 0; });
    t.setInputObject(&m);
    t.setOutputObject(&m);
    EXPECT_EQ(t.uninitialize(), 0);
    EXPECT_EQ(t.getState(), 2u);
    EXPECT_EQ(t.getCallback(), nullptr);
    EXPECT_EQ(t.getCallbackData(), nullptr);
    EXPECT_EQ(t.getInputObject(), nullptr);
    EXPECT_EQ(t.getOutputObject(), nullptr);
    EXPECT_EQ(t.close(), 0);
    EXPECT_EQ(t.getState(), 1u);
}

TEST(ModuleFramework, RecordsAndDataSizes) {
    KtlAudioMetadata md;
    EXPECT_EQ(md.flags, 0u);
    EXPECT_EQ(md.valid, 0u);
    EXPECT_EQ(md.position, 0u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(md.prmScale[i], -1.0f);
        EXPECT_EQ(md.mixCoeff[i], -1.0f);
    }
    struct {
        uint32_t type, size;
    } sizes[] = {{16, 2},  {17, 3},   {18, 4},   {19, 4},  {20, 8}, {101, 1}, {102, 1},
                 {832, 4}, {1632, 4}, {2432, 4}, {100, 0}, {0, 0},  {2433, 0}};
    for (auto s : sizes)
        EXPECT_EQ(KtlAudioMetadata::getDataSize(s.type), s.size) << s.type;

    KtlAudioData none(0);
    EXPECT_EQ(none.chCnt, 0u);
    EXPECT_EQ(none.chBufs, nullptr);
    KtlAudioData three(3);
    ASSERT_EQ(three.chCnt, 3u);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(three.chBufs[c].pData, nullptr);
        EXPECT_EQ(three.chBufs[c].nValid, 0u);
        EXPECT_EQ(three.chBufs[c].nCapacity, 0u);
    }
    three.chBufArrayFree();
    EXPECT_EQ(three.chCnt, 0u);
    // Sample words are 32-bit and a descriptor holds a full pointer.
    static_assert(sizeof(KtlChBuf::pData) == sizeof(void*));
    static_assert(std::is_same_v<decltype(KtlDataBuffer::nLength), uint32_t>);
    int32_t samples[4] = {0, 0, 0, 0};
    KtlChBuf d;
    d.pData = samples;
    EXPECT_EQ(static_cast<int32_t*>(d.pData) + 3, &samples[3]);
    KtlAudioChannel ch;
    ch.bufArrayAlloc(5);
    EXPECT_EQ(ch.bufCnt, 5u);
    EXPECT_TRUE(ch.name.empty());
}

TEST(AudioBus, ConstructorErrors) {
    struct Case {
        uint32_t ch, type, samples, blocks;
        int32_t code;
    };
    const Case cases[] = {{2, 100, 1024, 0, 2011}, {2, 1632, 0, 0, 2024}, {0, 1632, 1024, 2, 2023},
                          {2, 0, 1024, 2, 2011},   {0, 1632, 1024, 0, 0}, {6, 2432, 1024, 0, 0},
                          {1, 102, 8192, 0, 0},    {2, 832, 16, 3, 0}};
    for (const auto& c : cases) {
        int32_t code = 0;
        try {
            KtlAudioBus bus(c.ch, c.type, c.samples, c.blocks);
            EXPECT_EQ(bus.getKind(), 1u);
            EXPECT_EQ(bus.getBlockCnt(), c.blocks);
        } catch (KtlError e) {
            code = e;
        }
        EXPECT_EQ(code, c.code) << c.ch << " " << c.type << " " << c.samples << " " << c.blocks;
    }
}

TEST(AudioBus, RingLayout) {
    KtlAudioBus bus(3, 2432, 100, 2);
    EXPECT_EQ(bus.getElementSize(), 4u);
    std::vector<uint8_t*> slices;
    KtlAudioData* blocks[2];
    for (int b = 0; b < 2; ++b) {
        ASSERT_EQ(bus.getAudioData(2, blocks[b]), 0);
        blocks[b]->metadata->valid = 1;
        EXPECT_EQ(blocks[b]->metadata->index, uint32_t(b));
        EXPECT_EQ(blocks[b]->metadata->dataType, 2432u);
        ASSERT_EQ(blocks[b]->chCnt, 3u);
        for (uint32_t c = 0; c < 3; ++c) {
            const KtlChBuf& d = blocks[b]->chBufs[c];
            EXPECT_EQ(d.nCapacity, 100u);
            EXPECT_EQ(d.nValid, 0u);
            EXPECT_EQ(d.pData, bus.getChannel(c)->bufs[b].pData);
            for (int i = 0; i < 400; ++i)
                ASSERT_EQ(static_cast<uint8_t*>(d.pData)[i], 0);
            slices.push_back(static_cast<uint8_t*>(d.pData));
        }
    }
    // Every channel-and-block slice is its own 400 bytes.
    std::sort(slices.begin(), slices.end());
    for (size_t i = 1; i < slices.size(); ++i)
        EXPECT_GE(slices[i] - slices[i - 1], 400);
    // Writing every slice whole is within the pool (checked by the address sanitizer).
    for (auto* s : slices)
        std::memset(s, 0x7F, 400);
}

TEST(AudioBus, RingOfTwoSequence) {
    KtlAudioBus bus(2, 1632, 1024, 2);
    KtlAudioData* blk = nullptr;
    EXPECT_EQ(bus.getAudioData(1, blk), 2026);
    KtlAudioData* w0 = nullptr;
    ASSERT_EQ(bus.getAudioData(2, w0), 0);
    EXPECT_EQ(w0->metadata->index, 0u);
    w0->metadata->valid = 1;
    KtlAudioData* w1 = nullptr;
    ASSERT_EQ(bus.getAudioData(2, w1), 0);
    EXPECT_EQ(w1->metadata->index, 1u);
    w1->metadata->valid = 1;
    EXPECT_EQ(bus.getAudioData(2, blk), 2027);
    KtlAudioData* r0 = nullptr;
    ASSERT_EQ(bus.getAudioData(1, r0), 0);
    EXPECT_EQ(r0, w0);
    EXPECT_EQ(r0->metadata->valid, 1u); // the bus never touches the valid flag
    r0->metadata->valid = 0;
    ASSERT_EQ(bus.getAudioData(2, blk), 0);
    EXPECT_EQ(blk, w0);
    EXPECT_EQ(bus.getAudioData(3, blk), 2025);
    EXPECT_EQ(bus.setAudioData(0, blk), 2025);
}

TEST(AudioBus, HandedOverBlocks) {
    KtlAudioBus ring(1, 1632, 16, 2);
    KtlAudioData mine(1);
    KtlAudioData* p = &mine;
    ASSERT_EQ(ring.setAudioData(2, p), 0);
    KtlAudioData* got = nullptr;
    ASSERT_EQ(ring.getAudioData(2, got), 0);
    EXPECT_EQ(got, &mine);
    // Forgotten after one get; the ring was not touched (its first block comes next).
    ASSERT_EQ(ring.getAudioData(2, got), 0);
    EXPECT_EQ(got->metadata->index, 0u);
    // Read side takes precedence over a ring that has nothing valid.
    ASSERT_EQ(ring.setAudioData(1, p), 0);
    ASSERT_EQ(ring.getAudioData(1, got), 0);
    EXPECT_EQ(got, &mine);
    EXPECT_EQ(ring.getAudioData(1, got), 2026);
    // A null hand-over clears.
    ASSERT_EQ(ring.setAudioData(2, p), 0);
    KtlAudioData* none = nullptr;
    ASSERT_EQ(ring.setAudioData(2, none), 0);
    ASSERT_EQ(ring.getAudioData(2, got), 0);
    EXPECT_NE(got, &mine);

    // A handed-over read block comes before a ring block that holds data; the ring block follows.
    KtlAudioData* w = nullptr;
    ASSERT_EQ(ring.getAudioData(2, w), 0);
    EXPECT_EQ(w->metadata->index, 0u);
    w->metadata->valid = 1;
    ASSERT_EQ(ring.setAudioData(1, p), 0);
    ASSERT_EQ(ring.getAudioData(1, got), 0);
    EXPECT_EQ(got, &mine);
    ASSERT_EQ(ring.getAudioData(1, got), 0);
    EXPECT_EQ(got, w);
    // The bus leaves every valid flag as it found it: a handed-over block marked valid is still
    // given to the writer, and a ring block that was read keeps its flag until the reader clears it.
    EXPECT_EQ(w->metadata->valid, 1u);
    KtlAudioMetadata mineMeta;
    mineMeta.valid = 1;
    mine.metadata = &mineMeta;
    ASSERT_EQ(ring.setAudioData(2, p), 0);
    ASSERT_EQ(ring.getAudioData(2, got), 0);
    EXPECT_EQ(got, &mine);
    EXPECT_EQ(mineMeta.valid, 1u);
    ASSERT_EQ(ring.setAudioData(1, p), 0);
    ASSERT_EQ(ring.getAudioData(1, got), 0);
    EXPECT_EQ(mineMeta.valid, 1u);
    KtlAudioData* w1 = nullptr;
    ASSERT_EQ(ring.getAudioData(2, w1), 0);
    EXPECT_EQ(w1->metadata->index, 1u);
    EXPECT_EQ(w1->metadata->valid, 0u);
    w1->metadata->valid = 1;
    EXPECT_EQ(ring.getAudioData(2, got), 2027); // block 0 was read but never cleared
    ASSERT_EQ(ring.getAudioData(1, got), 0);
    EXPECT_EQ(got, w1);
    EXPECT_EQ(w1->metadata->valid, 1u);
    mine.metadata = nullptr;

    // A relay bus with nothing handed over answers its error and touches nothing.
    KtlAudioBus relay(2, 1632, 1024, 0);
    got = reinterpret_cast<KtlAudioData*>(0x1);
    EXPECT_EQ(relay.getAudioData(1, got), 2026);
    EXPECT_EQ(relay.getAudioData(2, got), 2027);
    EXPECT_EQ(got, reinterpret_cast<KtlAudioData*>(0x1));
    ASSERT_EQ(relay.setAudioData(2, p), 0);
    ASSERT_EQ(relay.getAudioData(2, got), 0);
    EXPECT_EQ(got, &mine);
    EXPECT_EQ(relay.getAudioData(2, got), 2027);
}

TEST(Graph, NullFirstBlockReachesEveryModuleOnce) {
    std::vector<std::string> log;
    TestModule a(&log, "a"), b(&log, "b"), c(&log, "c");
    a.source = true;
    a.blocks = 0;
    KtlGraph g;
    ASSERT_EQ(g.add_filter(a), 0);
    ASSERT_EQ(g.add_filter(&b), 0);
    ASSERT_EQ(g.add_filter(c), 0);
    EXPECT_EQ(g.run(0), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"a:null", "b:null", "c:null"}));
    EXPECT_FALSE(g.isRunning());
}

TEST(Graph, PassesUntilTheEnd) {
    std::vector<std::string> log;
    TestModule a(&log, "a"), b(&log, "b");
    a.source = true;
    a.blocks = 2;
    KtlGraph g;
    g.add_filter(a);
    g.add_filter(b);
    EXPECT_EQ(g.run(), 0);
    // The first module is always called without input.
    EXPECT_EQ(log, (std::vector<std::string>{"a:null", "b:block", "a:null", "b:block", "a:null", "b:null"}));
}

TEST(Graph, AddNullModule) {
    KtlGraph g;
    EXPECT_EQ(g.add_filter(nullptr), 1002);
    EXPECT_EQ(g.moduleCount(), 0u);
    EXPECT_EQ(g.run(), 1002); // an empty chain
}

TEST(Graph, ThrownErrorStopsThePass) {
    std::vector<std::string> log;
    TestModule a(&log, "a"), b(&log, "b"), c(&log, "c");
    a.source = true;
    a.blocks = 5;
    b.throwAt = 2;
    b.throwCode = 2026;
    KtlGraph g;
    g.add_filter(a);
    g.add_filter(b);
    g.add_filter(c);
    EXPECT_EQ(g.run(), 2026);
    EXPECT_EQ(c.calls, 1); // not called in the failing pass
    EXPECT_EQ(a.calls, 2);
    EXPECT_FALSE(g.isRunning());
    // A thrown 0 ends the run as a normal end.
    TestModule z(nullptr, "z");
    z.source = true;
    z.blocks = 100;
    z.throwAt = 3;
    z.throwCode = 0;
    KtlGraph g2;
    g2.add_filter(z);
    EXPECT_EQ(g2.run(), 0);
    EXPECT_EQ(z.calls, 3);
}

TEST(Graph, CancelBeforeRunProcessesNothing) {
    TestModule a(nullptr, "a");
    a.source = true;
    a.blocks = 10;
    KtlGraph g;
    g.add_filter(a);
    g.cancel();
    EXPECT_EQ(g.run(), 1018);
    EXPECT_EQ(a.calls, 0);
    EXPECT_TRUE(g.isCancelled());
    EXPECT_FALSE(g.isRunning());
}

TEST(Graph, CancelDuringRunFinishesThePass) {
    std::vector<std::string> log;
    TestModule a(&log, "a"), b(&log, "b");
    a.source = true;
    a.blocks = 1000000;
    KtlGraph g;
    // The cancel comes from the first module's third call, in the middle of that pass.
    a.onCall = [&](int n) {
        if (n == 3) g.cancel();
    };
    g.add_filter(a);
    g.add_filter(b);
    EXPECT_EQ(g.run(), 1018);
    EXPECT_EQ(a.calls, 3);
    EXPECT_EQ(b.calls, 3); // the pass under way completed

    // From another thread while run is in progress.
    TestModule s(nullptr, "s");
    s.source = true;
    s.blocks = 1 << 30;
    std::atomic<int> seen{0};
    s.onCall = [&](int n) { seen.store(n); };
    KtlGraph g2;
    g2.add_filter(s);
    std::thread t([&] {
        while (seen.load() < 100)
            std::this_thread::yield();
        g2.cancel();
    });
    EXPECT_EQ(g2.run(), 1018);
    t.join();
    EXPECT_GE(s.calls, 100);
    EXPECT_LT(s.calls, 1 << 30);
}

struct OwnerLog {
    void* owner = nullptr;
    uint64_t a = 0, b = 0;
    int32_t code = 0;
    std::string text;
    int count = 0;
};

TEST(Graph, MessagesReachTheOwner) {
    OwnerLog log;
    TestModule m(nullptr, "m");
    KtlGraph g;
    EXPECT_EQ(m.say("before"), 0); // no callback yet: nothing happens
    g.add_filter(m);
    EXPECT_EQ(m.getCallbackData(), &g);
    EXPECT_EQ(m.say("no owner"), 0);
    g.setOwner(&log, [](void* owner, uint64_t a, int32_t code, uint64_t b, uint64_t c) {
        auto* l = static_cast<OwnerLog*>(owner);
        l->owner = owner;
        l->a = a;
        l->code = code;
        l->b = b;
        l->text = c ? reinterpret_cast<const char*>(static_cast<uintptr_t>(c)) : "";
        ++l->count;
        return 77;
    });
    EXPECT_EQ(m.say("hello"), 77);
    EXPECT_EQ(log.count, 1);
    EXPECT_EQ(log.owner, &log);
    EXPECT_EQ(log.a, 11u);
    EXPECT_EQ(log.code, 3001);
    EXPECT_EQ(log.b, 22u);
    EXPECT_EQ(log.text, "hello");
    EXPECT_EQ(KtlGraph::moduleCallback(nullptr, 1, 2, 3, 0), 0);
    g.clear();
    EXPECT_EQ(g.moduleCount(), 0u);
}

TEST(ModuleFactoryTest, UnknownIdAndFailures) {
    KtlModule* m = reinterpret_cast<KtlModule*>(0x1);
    EXPECT_EQ(moduleObjCreate(7000, m, nullptr, nullptr), 7);
    EXPECT_EQ(m, nullptr);
    // An init record that fails: no module is left behind.
    KtlAudioFileInInit empty;
    m = reinterpret_cast<KtlModule*>(0x1);
    EXPECT_EQ(moduleObjCreate(3000, m, &empty, nullptr), 3019);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(moduleObjCreate(3000, m, nullptr, nullptr), 3005);
    EXPECT_EQ(m, nullptr);
    KtlAudioFileInInit mp3;
    mp3.fileNames = {"take.mp3"};
    EXPECT_EQ(moduleObjCreate(3000, m, &mp3, nullptr), 3023);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(moduleObjDestroy(nullptr), 0);
}

} // namespace

// The lossless encoder's side of a lossy core: which channels may be coded against the decoded
// core, and the 24-bit limit of the core's input with its runs of clamped samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestHelpers.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncLossLess.h"
#include "encoder/internal/KTLEncTimeDProc.h"

namespace {

using chsettest::Quiet;

// One call of LimitLossyto24Bit: the rows before and as they must be after, and the result.
struct LimitCall {
    std::vector<std::vector<float>> in, out;
    bool ok;
};

struct LimitCase {
    const char* name;
    std::vector<LimitCall> calls; // made in turn on one encoder: the runs carry over
};

constexpr float kHi = 8388607.0f, kLo = -8388608.0f;

TEST(LimitLossyto24Bit, ClampsAndCountsRunsAcrossCalls) {
    const std::vector<LimitCase> cases = {
        {"in range stays", {{{{kHi, kLo, 0.5f, -8388607.5f}}, {{kHi, kLo, 0.5f, -8388607.5f}}, true}}},
        {"beyond is clamped", {{{{8388608.0f, -8388609.0f, 1e9f, -1e9f}}, {{kHi, kLo, kHi, kLo}}, true}}},
        {"run of 5 passes",
         {{{{9e6f, 9e6f, 9e6f, 9e6f, 9e6f, 0.0f}}, {{kHi, kHi, kHi, kHi, kHi, 0.0f}}, true}}},
        {"run of 6 fails",
         {{{{9e6f, -9e6f, 9e6f, -9e6f, 9e6f, -9e6f}}, {{kHi, kLo, kHi, kLo, kHi, kLo}}, false}}},
        {"a sample in range ends the run",
         {{{{9e6f, 9e6f, 9e6f, 1.0f, 9e6f, 9e6f, 9e6f}}, {{kHi, kHi, kHi, 1.0f, kHi, kHi, kHi}}, true}}},
        {"runs carry into the next call",
         {{{{0.0f, 9e6f, 9e6f, 9e6f}}, {{0.0f, kHi, kHi, kHi}}, true},
          {{{9e6f, 9e6f, 9e6f, 0.0f}}, {{kHi, kHi, kHi, 0.0f}}, false}}},
        {"each row has its own run",
         {{{{9e6f, 9e6f, 9e6f}, {9e6f, 9e6f, 9e6f}}, {{kHi, kHi, kHi}, {kHi, kHi, kHi}}, true},
          {{{9e6f, 9e6f, 0.0f}, {-9e6f, -9e6f, 0.0f}}, {{kHi, kHi, 0.0f}, {kLo, kLo, 0.0f}}, true}}},
        // Row 0 fails the first call: row 1's five clamped samples are clamped but not counted,
        // so five more in the next call still pass.
        {"no counting after a failure",
         {{{{9e6f, 9e6f, 9e6f, 9e6f, 9e6f, 9e6f}, {0.0f, 9e6f, 9e6f, 9e6f, 9e6f, 9e6f}},
           {{kHi, kHi, kHi, kHi, kHi, kHi}, {0.0f, kHi, kHi, kHi, kHi, kHi}},
           false},
          {{{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {9e6f, 9e6f, 9e6f, 9e6f, 9e6f, 0.0f}},
           {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {kHi, kHi, kHi, kHi, kHi, 0.0f}},
           true}}},
    };
    for (const LimitCase& k : cases) {
        SCOPED_TRACE(k.name);
        Quiet q;
        CKTLEncLossLess enc(*q, q.driver());
        for (size_t i = 0; i < k.calls.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i));
            std::vector<std::vector<float>> rows = k.calls[i].in;
            std::vector<float*> p;
            for (auto& r : rows)
                p.push_back(r.data());
            EXPECT_EQ(enc.LimitLossyto24Bit(p, int(rows[0].size())), k.calls[i].ok);
            EXPECT_EQ(rows, k.calls[i].out);
        }
    }
}

// Only n samples of a row are touched; a null row is skipped.
TEST(LimitLossyto24Bit, TouchesOnlyTheFrame) {
    Quiet q;
    CKTLEncLossLess enc(*q, q.driver());
    std::vector<float> row = {9e6f, -9e6f, 9e6f, 1e7f};
    EXPECT_TRUE(enc.LimitLossyto24Bit({nullptr, row.data()}, 3));
    EXPECT_EQ(row, (std::vector<float>{kHi, kLo, kHi, 1e7f}));
}

// Next to a lossy core, the channels the driver hands a decoded core row for may be coded as
// residuals; without a core none.
TEST(GetEncResidualForPrmCh, ChannelsWithADecodedCoreRow) {
    for (const int delay : {480, 0}) {
        SCOPED_TRACE(delay);
        Quiet q;
        const unsigned N = 512, F = 1;
        q->AmendPlan().m_nFrameSize = int(N);
        q.driver().m_nFrmsPerBlock = F;
        q.driver().m_nCoreDelay = delay;
        CKTLEncChSetObj& p = q.AddSet("p", {{"L", "KTL_CHCFG_LEFT"}, {"R", "KTL_CHCFG_RIGHT"}});
        CKTLEncChSetObj& s = q.AddSet("s", {{"Ls", "KTL_CHCFG_SRRD_LEFT"}, {"Rs", "KTL_CHCFG_SRRD_RIGHT"}});
        unsigned before = 0;
        for (CKTLEncChSetObj* set : {&p, &s}) {
            set->CheckChSetObjs(before);
            before += unsigned(set->m_Channels.size());
            set->SetFrmSizeInObj(int(N));
            set->ChangeBufferSize(float(F * N) / 48000.0f);
            set->SetProcess(q.driver(), 48000u);
        }
        CKTLEncLossLess enc(*q, q.driver());
        enc.CreateBuffer(int(N), int(F));
        std::vector<int32_t> a(N, 1), b(N, 2);
        enc.SetDecodedCore({a.data(), nullptr, b.data()});
        const bool core = delay > 0;
        EXPECT_EQ(enc.GetEncResidualForPrmCh(0), core);
        EXPECT_FALSE(enc.GetEncResidualForPrmCh(1)); // no row handed over
        EXPECT_EQ(enc.GetEncResidualForPrmCh(2), core);
        EXPECT_FALSE(enc.GetEncResidualForPrmCh(3)); // beyond the rows
        EXPECT_FALSE(enc.GetEncResidualForPrmCh(4)); // beyond the last channel
        EXPECT_FALSE(enc.GetEncResidualForPrmCh(-1));
    }
}

} // namespace

// The inverse-quantisation tables of the core frame decoder, built once per frame object from
// the code tables' one home (core/CoreCodeTables.h, core/VQ.h): the quantiser groups the header
// selectors pick from, the block-code splitters, the vector codebooks and the step-size tables.
// The Huffman books' look-up tables behind the quantisers are made once per process, when a
// quantiser first reads with them, and shared (core/Quantizers.cpp); each quantiser keeps only
// its own running state.
//
// Group members, by selector: bit allocation (BHUFF 0-4 books, 5 linear 4 bits, 6 linear 5 bits
// accepting 0-26); transient mode (THUFF 0-3 books); scale factors (SHUFF 0-4 books in delta
// mode, 5 linear 6 bits, 6 linear 7 bits); audio of ABITS 1-10 (SEL below the book count: a
// book; the last member: the block code (ABITS 1-7) or linear codes of ABITS - 3 bits);
// ABITS 11-27 (one member, linear codes of ABITS - 3 bits); X96 bit allocation (the 17- and
// 33-level books in delta mode, then linear 3 or 4 bits). Immutable after construction.
#pragma once

#include "core/CoreCodeTables.h"
#include "core/internal/Quantizers.h"

struct CCoreDecTables {
    static constexpr int kAudioGroups = 27; // ABITS 1 .. 27
    static constexpr int kBlockCoded = 7;   // ABITS 1 .. 7 use block codes

    CCoreDecTables();

    // Step size (Q22) of ABITS 1..26 (the lossless table when lossless is set); false and 0
    // outside the table. Inline: every coded band of every subframe looks its step up.
    static bool StepSize(int abits, bool lossless, int& step) {
        const struct_ScalarTableInit& t = lossless ? kCoreLosslessStepSizeInit : kCoreLossyStepSizeInit;
        if (abits < 0 || abits >= t.nSize) {
            step = 0;
            return false;
        }
        step = int(t.dValues[abits]);
        return true;
    }

    CQGroup m_BitAllocQ;
    CQGroup m_TModeQ;
    CQGroup m_ScaleQ;
    CQGroup m_AudioQ[kAudioGroups]; // by ABITS - 1
    CBlockQ m_BlockQ[kBlockCoded];  // by ABITS - 1
    CQGroup m_X96BitAllocQ[2];      // standard and high resolution
    CVQ<int> m_HFreqVQ;             // 1024 vectors of 32 values, Q4
    CVQ<int> m_ADPCMVQ;             // 4096 vectors of 4 coefficients, Q13
};

#include "core/internal/FrameTables.h"

#include <cstdio>

#include "core/CoreCodeTables.h"
#include "core/CoreReport.h"

namespace {

// Index of the first decoder book of each family in kCoreDecBooks.
constexpr int kTModeBooks = 0;
constexpr int kBitAllocBooks = 4;
constexpr int kScaleBooks = 9;
constexpr int kAudioBooks = 14;
constexpr int kLevelsByAbits[10] = {3, 5, 7, 9, 13, 17, 25, 33, 65, 129};

// Installs book b as member m of the group; a stored count other than the expected levels is
// reported under the book's name and used all the same.
void InstallBook(CQGroup& group, int member, int book, int levels, bool delta) {
    const CoreHuffBookInit& init = kCoreDecBooks[book];
    const int count = init.pTriples[0];
    if (count != levels) corereport::Say("CHuffman: end of file reached, %s\n", init.pName);
    group.InitHuffQuantizer(member, init.pTriples + 1, count);
    group.At(member)->SetDeltaMode(delta ? 1 : 0);
}

// First decoder book of the audio group of ABITS a (1..10).
int AudioBook(int abits) {
    int book = kAudioBooks;
    for (int a = 1; a < abits; ++a)
        book += kCoreHuffBooksPerAbits[a - 1];
    return book;
}

} // namespace

CCoreDecTables::CCoreDecTables() {
    m_BitAllocQ.AllocQuantizers(7);
    for (int j = 0; j < 5; ++j)
        InstallBook(m_BitAllocQ, j, kBitAllocBooks + j, 12, false);
    m_BitAllocQ.InitLinearQuantizer(5, 4);
    m_BitAllocQ.InitLinearQuantizer(6, 5, 27); // ABITS 27..31 do not exist

    m_TModeQ.AllocQuantizers(4);
    for (int j = 0; j < 4; ++j)
        InstallBook(m_TModeQ, j, kTModeBooks + j, 4, false);

    m_ScaleQ.AllocQuantizers(7);
    for (int j = 0; j < 5; ++j)
        InstallBook(m_ScaleQ, j, kScaleBooks + j, 129, true);
    m_ScaleQ.InitLinearQuantizer(5, 6);
    m_ScaleQ.InitLinearQuantizer(6, 7);

    for (int a = 1; a <= kAudioGroups; ++a) {
        CQGroup& g = m_AudioQ[a - 1];
        if (a > 10) {
            g.AllocQuantizers(1);
            g.InitLinearQuantizer(0, a - 3);
            continue;
        }
        const int books = kCoreHuffBooksPerAbits[a - 1];
        g.AllocQuantizers(books + 1);
        for (int j = 0; j < books; ++j)
            InstallBook(g, j, AudioBook(a) + j, kLevelsByAbits[a - 1], false);
        if (a <= kBlockCoded) {
            g.InitLinearQuantizer(books, kCoreBlockCodeInit[a - 1].nCodeBits);
            m_BlockQ[a - 1] = CBlockQ(kCoreBlockCodeInit[a - 1].nLevels);
        } else {
            g.InitLinearQuantizer(books, a - 3);
        }
    }

    const int x96Abits[2] = {6, 8}; // the 17- and 33-level books
    for (int k = 0; k < 2; ++k) {
        CQGroup& g = m_X96BitAllocQ[k];
        g.AllocQuantizers(8);
        for (int j = 0; j < 7; ++j)
            InstallBook(g, j, AudioBook(x96Abits[k]) + j, kLevelsByAbits[x96Abits[k] - 1], true);
        g.InitLinearQuantizer(7, 3 + k);
    }

    // Read in place: a copy cost every frame object the build and some 300 KB of fresh memory.
    m_HFreqVQ.ViewTable(10, nHIF_IBVectDim, 2, kHIF_IBCodebook);
    m_ADPCMVQ.ViewTable(12, nLPC_QBVectDim, 1, kLPC_QBCodebook);
}

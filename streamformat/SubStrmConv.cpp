// Channel-mask and coefficient-code converters, and the down-mix coefficient tables.
#include "streamformat/SubStrmConv.h"

#include <cmath>

#include "streamformat/SubStrmHdr.h"

// Q15 down-mix coefficients: entry i is round(32768 x 10^(dB/20)) with dB = -60 + 0.5 i for
// i = 0-60, -30 + 0.25 (i - 60) for i = 60-120 and -15 + 0.125 (i - 120) for i = 120-240;
// entry 216 (-3 dB) is 23170 (1/sqrt 2). The only copy in the suite: every user refers to it.
const uint32_t CKTLSubStrmHdr::nDmixCoeffTable[241] = {
    33,    35,    37,    39,    41,    44,    46,    49,    52,    55,    58,    62,    65,    69,    73,
    78,    82,    87,    92,    98,    104,   110,   116,   123,   130,   138,   146,   155,   164,   174,
    184,   195,   207,   219,   232,   246,   260,   276,   292,   309,   328,   347,   368,   389,   413,
    437,   463,   490,   519,   550,   583,   617,   654,   693,   734,   777,   823,   872,   924,   978,
    1036,  1066,  1098,  1130,  1163,  1197,  1232,  1268,  1305,  1343,  1382,  1422,  1464,  1506,  1550,
    1596,  1642,  1690,  1740,  1790,  1843,  1896,  1952,  2009,  2068,  2128,  2190,  2254,  2320,  2388,
    2457,  2529,  2603,  2679,  2757,  2838,  2920,  3006,  3093,  3184,  3277,  3372,  3471,  3572,  3677,
    3784,  3894,  4008,  4125,  4246,  4370,  4497,  4629,  4764,  4903,  5046,  5193,  5345,  5501,  5662,
    5827,  5912,  5997,  6084,  6172,  6262,  6353,  6445,  6538,  6633,  6729,  6827,  6925,  7026,  7128,
    7231,  7336,  7442,  7550,  7659,  7771,  7883,  7997,  8113,  8231,  8350,  8471,  8594,  8719,  8845,
    8973,  9103,  9235,  9369,  9505,  9643,  9783,  9924,  10068, 10214, 10362, 10512, 10665, 10819, 10976,
    11135, 11297, 11460, 11627, 11795, 11966, 12139, 12315, 12494, 12675, 12859, 13045, 13234, 13426, 13621,
    13818, 14018, 14222, 14428, 14637, 14849, 15064, 15283, 15504, 15729, 15957, 16188, 16423, 16661, 16902,
    17147, 17396, 17648, 17904, 18164, 18427, 18694, 18965, 19240, 19519, 19802, 20089, 20380, 20675, 20975,
    21279, 21587, 21900, 22218, 22540, 22867, 23170, 23534, 23875, 24221, 24573, 24929, 25290, 25657, 26029,
    26406, 26789, 27177, 27571, 27970, 28376, 28787, 29205, 29628, 30057, 30493, 30935, 31383, 31838, 32300,
    32768,
};

// Q16 inverses: entry j is round(65536 x 10^(-dB/20)) for the dB of nDmixCoeffTable entry
// j + 40 (-40 dB .. 0 dB); entry 176 (+3 dB) is 92682 (sqrt 2).
const uint32_t CKTLSubStrmHdr::nInvDmixCoeffTable[201] = {
    6553600, 6186997, 5840902, 5514167, 5205710, 4914507, 4639593, 4380059, 4135042, 3903731, 3685360,
    3479204, 3284581, 3100844, 2927386, 2763630, 2609035, 2463088, 2325305, 2195230, 2072430, 2013631,
    1956500, 1900990, 1847055, 1794651, 1743733, 1694260, 1646190, 1599484, 1554103, 1510010, 1467168,
    1425542, 1385096, 1345798, 1307615, 1270515, 1234468, 1199444, 1165413, 1132348, 1100221, 1069005,
    1038676, 1009206, 980573,  952752,  925721,  899456,  873937,  849141,  825049,  801641,  778897,
    756798,  735326,  714463,  694193,  674497,  655360,  636766,  618700,  601146,  584090,  567518,
    551417,  535772,  520571,  505801,  491451,  477507,  463959,  450796,  438006,  425579,  413504,
    401772,  390373,  379297,  368536,  363270,  358080,  352964,  347920,  342949,  338049,  333219,
    328458,  323765,  319139,  314579,  310084,  305654,  301287,  296982,  292739,  288556,  284433,
    280369,  276363,  272414,  268522,  264685,  260904,  257176,  253501,  249879,  246309,  242790,
    239321,  235901,  232531,  229208,  225933,  222705,  219523,  216386,  213295,  210247,  207243,
    204282,  201363,  198486,  195650,  192855,  190099,  187383,  184706,  182066,  179465,  176901,
    174373,  171882,  169426,  167005,  164619,  162267,  159948,  157663,  155410,  153190,  151001,
    148844,  146717,  144621,  142554,  140517,  138510,  136531,  134580,  132657,  130762,  128893,
    127052,  125236,  123447,  121683,  119944,  118231,  116541,  114876,  113235,  111617,  110022,
    108450,  106901,  105373,  103868,  102383,  100921,  99479,   98057,   96656,   95275,   93914,
    92682,   91249,   89946,   88660,   87394,   86145,   84914,   83701,   82505,   81326,   80164,
    79019,   77890,   76777,   75680,   74598,   73533,   72482,   71446,   70425,   69419,   68427,
    67450,   66486,   65536,
};

// Entry counts for range checks on a table index; they must change together with the array bounds
// above.
const unsigned CKTLSubStrmHdr::nDmixCoeffTableSize = 241;
const unsigned CKTLSubStrmHdr::nInvDmixCoeffTableSize = 201;

// Entry i is 1 << i. The four speaker-activity tables are parallel: index i means the same speaker
// group in each, so an entry may only be moved in all of them at once.
const uint32_t KTL_nSpkrActMaskTbl[16] = {0x1,   0x2,   0x4,   0x8,   0x10,   0x20,   0x40,   0x80,
                                          0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};

// Channel-mask bits of each speaker group. Entry 5, for instance, is 0xA000 = 0x2000 | 0x8000, the
// Lh Rh pair.
const uint32_t KTL_nSpkrActChMaskTbl[16] = {0x1,     0x6,      0x18,     0x20,     0x40,    0xA000,
                                            0x180,   0x4000,   0x80000,  0x1800,   0x60000, 0x600,
                                            0x10000, 0x300000, 0x400000, 0x1800000};

// Channels per group; each value must equal the number of bits set in the same entry of
// KTL_nSpkrActChMaskTbl.
const uint32_t KTL_nSpkrActNumChTbl[16] = {1, 2, 2, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1, 2, 1, 2};

// The same groups in low-bit-rate bits, whose order differs: the Lh Rh pair of entry 5 is 0x5000
// here.
const uint32_t KTL_nSpkrActLBRChMaskTbl[16] = {0x4,      0x3,       0x30,    0x8,    0x100,    0x5000,
                                               0xC0000,  0x2000,    0x800,   0xC0,   0x600000, 0x600,
                                               0x100000, 0x1800000, 0x10000, 0x28000};

// Low-bit-rate bit of each channel-mask bit (channel-mask bits 25-27 have none).
const uint32_t KTL_nChMaskToLBRChMaskTbl[32] = {
    0x4,     0x1,    0x2,     0x10,   0x20,   0x8,      0x100,    0x40000,  0x80000, 0x200,    0x400,
    0x40,    0x80,   0x1000,  0x2000, 0x4000, 0x100000, 0x200000, 0x400000, 0x800,   0x800000, 0x1000000,
    0x10000, 0x8000, 0x20000, 0,      0,      0,        0,        0,        0,       0};

// Channel-mask bit of each low-bit-rate bit.
const uint32_t KTL_nLBRChMaskToChMaskTbl[32] = {
    0x2,     0x4,      0x1,      0x20,   0x8,      0x10,     0x800,     0x1000, 0x40,  0x200,   0x400,
    0x80000, 0x2000,   0x4000,   0x8000, 0x800000, 0x400000, 0x1000000, 0x80,   0x100, 0x10000, 0x20000,
    0x40000, 0x100000, 0x200000, 0,      0,        0,        0,         0,      0,     0};

// Order in which the channels of an undefined layout are assigned (LFE1 is not in it).
const uint32_t KTL_UnDefinedChMaskToChMaskTbl[27] = {
    0x1,     0x2,      0x4,      0x8,      0x10,     0x40,      0x80,      0x100,     0x200,
    0x400,   0x800,    0x1000,   0x2000,   0x4000,   0x8000,    0x10000,   0x20000,   0x40000,
    0x80000, 0x100000, 0x200000, 0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000};

// One channel of a pair is enough to set its group, so the conversion can widen a mask: L alone
// (0x2) gives group 0x2, which converts back to L R (0x6). Channel-mask bits 25 to 27 belong to no
// group and are dropped.
bool ConvertChMaskToSpkrActChMask(unsigned chMask, unsigned& spkrActMask) {
    unsigned out = 0;
    for (int i = 0; i < 16; ++i)
        if (chMask & KTL_nSpkrActChMaskTbl[i]) out |= KTL_nSpkrActMaskTbl[i];
    spkrActMask = out;
    return true;
}

// Expands each group to all its channels; bits above 15 are ignored. Mask 0xF gives 0x1 | 0x6 |
// 0x18 | 0x20 = 0x3F.
bool KTLConvertSpkrActChMaskToChMask(unsigned spkrActMask, unsigned& chMask) {
    unsigned out = 0;
    for (int i = 0; i < 16; ++i)
        if (spkrActMask & (1u << i)) out |= KTL_nSpkrActChMaskTbl[i];
    chMask = out;
    return true;
}

// Adds up channels, not groups: mask 0xF gives 1 + 2 + 2 + 1 = 6.
unsigned KTLGetNumSpkrFromSpkrActMask(unsigned spkrActMask) {
    unsigned n = 0;
    for (int i = 0; i < 16; ++i)
        if (spkrActMask & (1u << i)) n += KTL_nSpkrActNumChTbl[i];
    return n;
}

// Goes straight from groups to low-bit-rate bits without building a channel mask: 0xF gives 0x4 |
// 0x3 | 0x30 | 0x8 = 0x3F.
bool KTLConvertSpkrActChMaskToLBRChMask(unsigned spkrActMask, unsigned& lbrMask) {
    unsigned out = 0;
    for (int i = 0; i < 16; ++i)
        if (spkrActMask & (1u << i)) out |= KTL_nSpkrActLBRChMaskTbl[i];
    lbrMask = out;
    return true;
}

// Maps bit by bit, for example Cs 0x40 to 0x100. The loop ends at bit 24 because the higher
// channels have no low-bit-rate bit; they vanish from the result and the return value is still
// true.
bool KTLConvertChMaskToLBRChMask(unsigned chMask, unsigned& lbrMask) {
    unsigned out = 0;
    for (int i = 0; i < 25; ++i)
        if (chMask & (1u << i)) out |= KTL_nChMaskToLBRChMaskTbl[i];
    lbrMask = out;
    return true;
}

// Inverse of KTLConvertChMaskToLBRChMask; the two tables undo each other for bits 0 to 24, so a
// change to one needs the matching change in the other.
bool KTLConvertLBRChMaskToChMask(unsigned lbrMask, unsigned& chMask) {
    unsigned out = 0;
    for (int i = 0; i < 25; ++i)
        if (lbrMask & (1u << i)) out |= KTL_nLBRChMaskToChMaskTbl[i];
    chMask = out;
    return true;
}

// Converts only the lowest set bit of the mask: 0x6 (L R) yields 0x1, the low-bit-rate bit of L.
// When bits 0 to 24 are all clear, the result is 0 and the return value false.
bool KTLGetLBRChMaskFromChMask(unsigned chMask, unsigned& lbrBit) {
    for (int i = 0; i < 25; ++i)
        if (chMask & (1u << i)) {
            lbrBit = KTL_nChMaskToLBRChMaskTbl[i];
            return true;
        }
    lbrBit = 0;
    return false;
}

// The reverse lookup, again for the lowest set bit only, now in low-bit-rate order: 0x6 (R C)
// yields 0x4, the channel-mask bit of R.
bool KTLGetChMaskFromLBRChMask(unsigned lbrMask, unsigned& chBit) {
    for (int i = 0; i < 25; ++i)
        if (lbrMask & (1u << i)) {
            chBit = KTL_nLBRChMaskToChMaskTbl[i];
            return true;
        }
    chBit = 0;
    return false;
}

// Picks a mask for n channels whose layout is not given. With fixedLayouts, pos takes part only in
// the range check; without it, the n channels are consecutive entries of the assignment order
// starting at pos. On false chMask is 0; n = 0 can succeed with an empty mask.
bool KTLDeriveChMaskForUndefinedChMask(unsigned n, bool fixedLayouts, unsigned pos, unsigned& chMask) {
    chMask = 0;
    // The separate tests of n and pos catch values so large that their unsigned sum wraps around.
    // The sum limit keeps the highest index read, pos + n - 1, at 25 or below, inside the 27-entry
    // table.
    if (n + pos > 26 || n > 26 || pos > 26) return false;
    if (fixedLayouts) {
        static const unsigned fixed[7] = {0,
                                          KTL_CH_C,
                                          KTL_CH_L | KTL_CH_R,
                                          KTL_CH_C | KTL_CH_L | KTL_CH_R,
                                          KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_CS,
                                          KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS,
                                          KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LS | KTL_CH_RS | KTL_CH_CS};
        if (n <= 6) {
            chMask = fixed[n];
            return true;
        }
        // fixed[6] equals the first six entries of the assignment order, so larger counts carry on
        // from entry 6. For n = 8 this gives 0x5F | 0x80 | 0x100 = 0x1DF.
        unsigned m = fixed[6];
        for (unsigned k = 0; k < n - 6; ++k)
            m |= KTL_UnDefinedChMaskToChMaskTbl[6 + k];
        chMask = m;
        return true;
    }
    // Entries 0 to 5 are the channels of the six-channel fixed layout; a positioned request has to
    // start after them. With n = 2 and pos = 6 the result is 0x180, Lsr Rsr.
    if (pos < 6) return false;
    unsigned m = 0;
    for (unsigned k = 0; k < n; ++k)
        m |= KTL_UnDefinedChMaskToChMaskTbl[pos + k];
    chMask = m;
    return true;
}

// True when Lss or Rss is present, one being enough, and neither Ls nor Rs is.
bool KTLChMaskHasAltSrrd(unsigned chMask) {
    return !(chMask & (KTL_CH_LS | KTL_CH_RS)) && (chMask & (KTL_CH_LSS | KTL_CH_RSS));
}

// Looks for a pair that can stand in for missing Ls Rs. It needs at least one of C, L, R or LFE1
// and two or more further channels. The caller may use pair only when the result is true, since it
// also serves as scratch space here.
bool KTLPrmChMaskHasAltSrrd(unsigned chMask, unsigned& pair) {
    const unsigned front = KTL_CH_C | KTL_CH_L | KTL_CH_R | KTL_CH_LFE1;
    if ((chMask & (KTL_CH_LS | KTL_CH_RS)) || !(chMask & front)) return false;
    pair = chMask & ~front;
    if (__builtin_popcount(pair) < 2) return false;
    static const unsigned pairs[8] = {
        KTL_CH_LSS | KTL_CH_RSS, KTL_CH_LSR | KTL_CH_RSR, KTL_CH_LC | KTL_CH_RC,   KTL_CH_LH | KTL_CH_RH,
        KTL_CH_LW | KTL_CH_RW,   KTL_CH_LHS | KTL_CH_RHS, KTL_CH_LHR | KTL_CH_RHR, KTL_CH_LLF | KTL_CH_RLF};
    // The list order is the priority when several pairs are present: 0x2607 with Rh added (0xA607)
    // holds both Lss Rss and Lh Rh, and yields 0x600.
    for (unsigned p : pairs)
        if (chMask & p) {
            pair = p;
            return true;
        }
    return false;
}

// Only the number of front and surround channels selects the mode; which ones they are, and LFE1,
// do not matter. Mask 0x1F has f = 3 and s = 2 and gives 9. With no front and no surround channel
// the result is false and amode stays unchanged.
bool KTLDeriveAMODEFromChMask(unsigned chMask, unsigned& amode, bool noAltSurround) {
    static const int table[4][4] = {{-1, 6, 8, 9}, {0, 2, 4, 6}, {2, 6, 8, 9}, {5, 7, 9, 9}};
    unsigned f = __builtin_popcount(chMask & (KTL_CH_C | KTL_CH_L | KTL_CH_R));
    unsigned s = __builtin_popcount(chMask & (KTL_CH_LS | KTL_CH_RS | KTL_CH_CS));
    unsigned pair = 0;
    // An alternative pair counts as two surrounds: 0x607 gives mode 9 here, but mode 5 when
    // noAltSurround is set.
    if (s == 0 && !noAltSurround && KTLPrmChMaskHasAltSrrd(chMask, pair)) s = 2;
    int a = table[f][s];
    if (a < 0) return false;
    amode = unsigned(a);
    return true;
}

// The code grid is 2 dB up to -30 dB, 1 dB up to -15 dB and 0.5 dB above, so that (code - 1) * 4
// indexes nDmixCoeffTable. For -3 dB, trunc(-6.25) + 61 = 55, and index 216 is the -3 dB entry.
// The range ends join: -60 gives 1, -30 gives 16, -15 gives 31 and 0 gives 61. Code 0 is never
// produced.
bool KTLConvertMixCoeffToCode(float dB, unsigned& code) {
    double x = -std::fabs(double(dB));
    if (x < -60.0)
        code = 1;
    else if (x <= -30.0)
        code = unsigned(int(std::trunc((x - 1.0) / 2.0)) + 31);
    else if (x <= -15.0)
        code = unsigned(int(std::trunc(x - 0.5)) + 46);
    else
        code = unsigned(int(std::trunc(2.0 * x - 0.25)) + 61);
    return true;
}

// Covers -15 to 0 dB in 0.5 dB steps as codes 0 to 30; lower levels are clamped to 0. The table
// index for a code is code * 4 + 120: -3 dB gives code 24 and index 216.
bool KTLConvertSpkrRemapCoeffToCode(float dB, unsigned& code) {
    double x = -std::fabs(double(dB));
    if (x < -15.0)
        code = 0;
    else
        code = unsigned(int(std::trunc(2.0 * x - 0.25)) + 30);
    return true;
}

// The sign counts here: -15 to +15 dB maps to 0 to 60, with 30 for 0 dB. Subtracting 45.5 keeps
// the value negative over the whole range, so trunc rounds in one direction throughout. Levels are
// rounded to whole decibels and the codes are even: 3 dB gives 2 * (-42 + 60) = 36.
bool KTLConvertPostMixGainCoeffToCode(float dB, unsigned& code) {
    double x = double(dB);
    if (x > 15.0)
        code = 60;
    else if (x < -15.0)
        code = 0;
    else
        code = unsigned(2 * (int(std::trunc(x - 45.5)) + 60));
    return true;
}

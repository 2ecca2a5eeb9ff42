// Reversible two-band splitter: a channel above 96 kHz becomes a low band and a high band at
// half the rate, without loss.
//
// The split is an eight-stage integer lattice (Q23 rotations in lifting form, the even branch
// delayed by one more sample at each stage) followed by four Q22 scaling steps. It is the
// exact inverse of the decoder's two-band reconstruction, which joins the bands with the same
// coefficients: band 0 (low) is the odd branch Q[i], band 1 (high) is the even branch P[i-7]
// after all eight stages, and the scaling steps pair P[i-7] with Q[i]. A decoder that joins
// the bands therefore gives back the input delayed by 7 sample pairs (14 full-rate samples).
//
// State between frames: the 7 even-branch samples P[L-7..L-1] that have not yet run through
// every stage (the caller keeps them per channel). Every frame also yields a 7-sample
// snapshot of the odd branch: what the decoder's reconstruction keeps as its history at that
// point, so a decoder may start at any frame. Products are 64-bit with rounding before an
// arithmetic shift. The class owns its two work bins.
#pragma once

#include <cstdint>

#include "lossless/SampleBin.h"

template <typename T> class CDecimate {
  public:
    static constexpr int kStages = 8;
    static constexpr int kHistory = 7; // samples of state and of a snapshot

    CDecimate()
        : m_pEvenBin(new CSampleBin<T>("Not Specified", "Not Specified")),
          m_pOddBin(new CSampleBin<T>("Not Specified", "Not Specified")) {}
    ~CDecimate() {
        delete m_pEvenBin;
        delete m_pOddBin;
    }
    CDecimate(const CDecimate&) = delete;
    CDecimate& operator=(const CDecimate&) = delete;

    // Splits one frame of 2L full-rate samples x (even samples x[2i], odd x[2i+1]).
    // state: the 7 samples left by the previous frame, replaced by this frame's.
    // snapshot: element k = odd-branch sample L - 7 + k - snapOffset after stage k (k < 7);
    // the caller makes sure that index is not negative. band0/band1: L samples each.
    void Split(const T* x, int L, T* state, T* snapshot, int snapOffset, T* band0, T* band1) {
        SizeWorkBins(L);
        T* P = m_pEvenBin->m_pHistoryEnd; // P[-8..L-1]
        T* Q = m_pOddBin->m_pHistoryEnd;  // Q[0..L-1]
        P[-8] = 0;
        for (int n = 0; n < kHistory; ++n)
            P[n - kHistory] = state[n];
        for (int i = 0; i < L; ++i) {
            P[i] = x[2 * i];
            Q[i] = x[2 * i + 1];
        }
        for (int k = 0; k < kStages; ++k) {
            LatticeStage(P - k, Q, L, m_nLiftA[k], m_nLiftB[k]);
            if (k < kHistory) snapshot[k] = Q[L - kHistory + k - snapOffset];
        }
        for (int n = 0; n < kHistory; ++n)
            state[n] = P[L - kHistory + n];
        Scale(P - kHistory, Q, L);
        for (int i = 0; i < L; ++i) {
            band0[i] = Q[i];
            band1[i] = P[i - kHistory];
        }
    }

    // Joins one frame of the two bands back into full-rate samples, the exact inverse of Split
    // as a decoder runs it. history: the 7 odd-branch values the frame carried. even/odd: L
    // samples each; they are the input of the frame delayed by 7 sample pairs.
    void Join(const T* band0, const T* band1, int L, const T* history, T* even, T* odd) {
        SizeWorkBins(L);
        T* S = m_pEvenBin->m_pHistoryEnd; // S[-8..L-1]: the bin with 8 history samples
        T* F = m_pOddBin->m_pHistoryEnd;  // F[0..L-1]
        S[-8] = 0;
        for (int n = 0; n < kHistory; ++n)
            S[n - kHistory] = history[n];
        for (int i = 0; i < L; ++i) {
            S[i] = band0[i];
            F[i] = band1[i];
        }
        for (int i = 0; i < L; ++i)
            S[i] -= R22(m_nScale[2], F[i]);
        for (int i = 0; i < L; ++i)
            F[i] -= R22(m_nScale[1], S[i]);
        for (int i = 0; i < L; ++i)
            S[i] -= R22(m_nScale[0], F[i]);
        for (int i = 0; i < L; ++i)
            F[i] -= R22(m_nScale[3], S[i]);
        for (int k = kStages - 1; k >= 0; --k) {
            const int d = kStages - 1 - k;
            for (int i = 0; i < L; ++i)
                S[i - d] -= R23(m_nLiftA[k], F[i]);
            for (int i = 0; i < L; ++i)
                F[i] -= R23(m_nLiftB[k], S[i - d]);
            for (int i = 0; i < L; ++i)
                S[i - d] -= R23(m_nLiftA[k], F[i]);
        }
        for (int i = 0; i < L; ++i) {
            even[i] = F[i];
            odd[i] = S[i - kHistory];
        }
    }

    CSampleBin<T>* m_pEvenBin; // even branch: L samples with 8 history samples in front
    CSampleBin<T>* m_pOddBin;  // odd branch: L samples
    int32_t m_nLiftA[8] = {6791313, -4430736, 2825313, -1696305, 904476, -393647, 122631, -20577};  // Q23
    int32_t m_nLiftB[8] = {-8204883, 6928550, -5074941, 3259333, -1788164, 785564, -245210, 41153}; // Q23
    int32_t m_nScale[4] = {-1228483, -5931642, 868669, 4194304}; // s0..s3, Q22 (s3 = 1.0)

  private:
    static T R23(int32_t c, T y) { return static_cast<T>((int64_t(c) * y + (int64_t(1) << 22)) >> 23); }
    static T R22(int32_t c, T y) {
        if (c == 4194304) return y; // 1.0: a plain addition
        return static_cast<T>((int64_t(c) * y + (int64_t(1) << 21)) >> 22);
    }

    void SizeWorkBins(int L) {
        if (m_pEvenBin->GetFrame() != uint32_t(L) || m_pEvenBin->GetHistory() != 8)
            m_pEvenBin->Resize(uint32_t(L), 8, 0);
        if (m_pOddBin->GetFrame() != uint32_t(L)) m_pOddBin->Resize(uint32_t(L), 0, 0);
    }

    // One rotation in three lifting passes over the pairs (Pd[i], Q[i]); Pd is the even
    // branch delayed by the stage index. Each pass finishes before the next.
    static void LatticeStage(T* Pd, T* Q, int L, int32_t a, int32_t b) {
        for (int i = 0; i < L; ++i)
            Q[i] += R23(a, Pd[i]);
        for (int i = 0; i < L; ++i)
            Pd[i] += R23(b, Q[i]);
        for (int i = 0; i < L; ++i)
            Q[i] += R23(a, Pd[i]);
    }

    // Scaling of the pairs (P7[i], Q[i]), P7 = the even branch delayed by 7: the even branch
    // by the square root of 2, the odd branch by its inverse.
    void Scale(T* P7, T* Q, int L) const {
        for (int i = 0; i < L; ++i)
            P7[i] += R22(m_nScale[3], Q[i]);
        for (int i = 0; i < L; ++i)
            Q[i] += R22(m_nScale[0], P7[i]);
        for (int i = 0; i < L; ++i)
            P7[i] += R22(m_nScale[1], Q[i]);
        for (int i = 0; i < L; ++i)
            Q[i] += R22(m_nScale[2], P7[i]);
    }
};

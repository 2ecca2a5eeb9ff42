// The encode driver: the per-encode frame loop over the channel sets.
//
// Owned by the Config_type it is constructed with. Holds what the configuration reads of it
// (total channels, highest set rate, output and flush flags, the low-bit-rate engine), the
// block geometry the channel sets use (frames per block, core delay, start offset), the
// configuration checks run after parsing (DriverChecks.cpp) and the channel lookups
// (ChLookup.cpp). Failures go through Config_type::kERROR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "streamformat/KTLintA.h"

class Config_type;
class CKTLEncLBREngine;
class CKTLEncChSetObj;
class CPBRBuffer;
template <typename T>
class CSampleBin;

// The primary set's downmix as the stream's AUX data carries it.
struct KTLPrmDwnMixRecord {
    bool bEnabled = false;   // the primary set has a downmix
    int nType = 0;           // downmix type 0-6
    int nCount = 0;          // codes used
    int nCodes[32] = {};     // 9-bit codes
};

class CKTLEncTimeDProc {
public:
    explicit CKTLEncTimeDProc(Config_type& config);
    ~CKTLEncTimeDProc();
    CKTLEncTimeDProc(const CKTLEncTimeDProc&) = delete;
    CKTLEncTimeDProc& operator=(const CKTLEncTimeDProc&) = delete;

    // ---- block geometry ----
    uint32_t GetFrmsPerBlock() const { return m_nFrmsPerBlock; }
    unsigned GetFrmSize() const;
    // The encode rate halved above 96000 Hz.
    int GetBandRate() const;
    // Core input rate above 48000 Hz with a core frame above 512 samples.
    bool GetLongFrameFlag() const;

    // ---- configuration checks (DriverChecks.cpp) ----
    void CheckPackage();
    int CheckMatrix();
    void CheckChSetObjs();
    void CheckMixConfig();
    void CheckSpkrRemap();
    void CheckSpkrConfig();
    int CrossCheck();
    void CheckMixConfigEmbDMix();

    // ---- peak-bit-rate figures (KTLEncPBR.cpp) ----
    // Builds the region boundaries once, at the flush.
    bool InitCalPBR();
    // Computes the peak and average rates into the container; false when nothing was output or
    // the encode has no lossless part.
    bool CalPBR();
    bool KTLGetPBR(int& peak, int& average);
    int KTLGetVBRPeakBitRate(int first, int last);
    int KTLGetVBRPeakBitRate(int frame);
    int KTLGetPBRByTimeInterval(int startMs, int endMs);
    int KTLGetPBRByFrameIndex(int frame);
    unsigned KTLGetTotalEncodeTime();
    int KTLGetTotalEncodeFrame();

    // ---- lookups and input services (ChLookup.cpp) ----
    bool GetChSetChIndexByChMask(unsigned mask, unsigned& channel, unsigned& set) const;
    bool GetChMaskForLLCh(int index, unsigned& mask) const;
    bool GetPrmChIndexFromAMODE(unsigned mask, int& index) const;
    bool GetChMaskForChSetChLabel(const char* name, unsigned& mask);
    int GetNumChInPrevHierChSet(const CKTLEncChSetObj* set) const;
    void CreateChMask(int, int, int, int);
    CSampleBin<int>* GetDataIn(unsigned mask);
    CSampleBin<int>* GetDataInByChIndex(unsigned index);
    CSampleBin<int>* GetDataIn(std::string& label);
    const char** GetNamesOut();
    bool GetChSetBitsPerSampleByChIndex(unsigned index, unsigned& bits);
    bool GetChSetSampleRateByChIndex(unsigned index, unsigned& rate);
    bool ReInitChSetBitsPerSampleByChIndex(unsigned index, unsigned bits);
    bool GetChSetBitsPerSampleByChMask(unsigned mask, unsigned& bits);
    bool GetChSetSampleRateByChMask(unsigned mask, unsigned& rate);
    bool ReInitChSetBitsPerSampleByChMask(unsigned mask, unsigned bits);
    bool ReInitChSetData(unsigned mask, unsigned bits, unsigned rate);
    int SetFrmSize(int samples);
    int ChangeBufferSize(float seconds);

    Config_type& m_Config;
    uint32_t m_nuTotalNumCh = 0;        // input channels of all sets (CheckChSetObjs)
    int32_t m_nMaxFs = 0;               // highest channel-set sample rate
    bool m_bOutputStarted = false;      // first encoded output buffer assembled
    bool m_bFlushFinished = false;      // last call's flush and the blackout frame done
    bool m_bBlackoutPass = false;       // the flush's extra frame is being coded
    uint64_t m_nuStreamOffset = 0;      // encoded stream bytes assembled so far
    int32_t m_nOutputFrames = 0;        // frames assembled into the output, from 1
    int32_t m_nFrameCounter = 0;        // frames encoded, from 1; not the blackout frame
    uint64_t m_nuInputSamples = 0;      // samples per channel received so far
    CPBRBuffer* m_pPBRBuffer = nullptr; // per-frame bit counts of the output, owned
    CKTLintA m_PBRRegions;              // region boundary frames (peak-bit-rate figures)
    int32_t m_nRegionCount = 0;         // boundaries used in m_PBRRegions
    int32_t m_nRegionStart = 0;         // first frame of the region last scheduled
    int32_t m_nRegionEnd = 0;           // last frame of the region last scheduled
    CKTLEncLBREngine* m_pLBREngine = nullptr;  // low-bit-rate engine, owned

    uint32_t m_nFrmsPerBlock = 1;       // core frames per block: 4096 / core frame, 1 for LBR
    int m_nCoreDelay = 0;               // core encoder delay in samples, 0 without a core
    float m_rStartOffsetSec = 0.0f;     // start offset within a frame, seconds
    bool m_bEmbeddedDownMix = false;    // some set has a downmix matrix
    KTLPrmDwnMixRecord m_PrmDwnMix;     // the primary set's downmix record
    bool m_bLLAvgESScale = false;       // lossless-average ES scale present
    unsigned m_nLLAvgESScaleIndex = 240;  // its table index

private:
    std::vector<std::string> m_NamesOutText;   // what GetNamesOut's pointers point at
    std::vector<const char*> m_NamesOut;
};

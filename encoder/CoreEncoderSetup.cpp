// Configuration values of the core encoder, by meaning (see the header for the mapping).
#include "encoder/internal/CoreEncoderSetup.h"

#include "encoder/internal/ConfigType.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "encoder/internal/Matrix.h"

coreenc::EncCoreSettings CoreEncoderSettings(Config_type& cfg, const CKTLEncTimeDProc& driver) {
    const KTLCoreParams& p = cfg.Plan().m_Core;
    coreenc::EncCoreSettings s;
    s.nFrameSize = cfg.Plan().m_nFrameSize;
    s.nInputRate = cfg.m_nEncSampleRate;
    s.nSamplesAtInputRate = cfg.Plan().m_nFrameSizeAtInputRate;
    if (driver.CodesCoreBeneathTwoBands() || driver.CodesWholeBandCore()) {
        // Beneath a two-band lossless set the core codes band 0 decimated to half its rate: a
        // core of the whole band at that rate, whose input the driver's decimator makes. The
        // whole-band core at 88.2/96 kHz codes the lower 32 of the input's 64 bands, each of the
        // width and rate of a core band at half the input rate.
        s.nInputRate = cfg.m_nEncSampleRate / 2;
        s.nSamplesAtInputRate = cfg.Plan().m_nFrameSize;
    }
    s.nCoreBitRate = p.nCoreBitRate;
    s.nCoreFrameBits = p.nCoreBitsPerFrame;
    s.nRATE = p.nRATE;
    s.bLowBitRate = cfg.GetEncodeMode(KTLENC_MODE_LBR);
    s.nFILTS = p.nFILTS;

    s.nAMODE = cfg.m_nAMODE;
    s.nPrimary = p.nPrimaryChannels;
    s.nExtChannels = cfg.m_nExtendedChannels;
    s.bLFE = cfg.m_nLFE != 0;
    s.bXXCh = p.bXXCH;
    s.bXXChInCore = p.nCoreParts < 2;
    // Beside a capped core XXCh takes the first extension slot, within the extended-channel
    // budgets of the set-up.
    s.nXXChSlot = p.bXXCH && !s.bXXChInCore ? 1 : 0;
    s.nXXChMinBits = p.nXChLower;
    s.nXXChMaxBits = p.nXChUpper;

    if (s.bXXCh) {
        // Every channel set as the XXCh headers describe it, and the speaker bit of every
        // channel in set order (the down-mix targets).
        int index = 0;
        for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs) {
            coreenc::EncXXChChSet x;
            x.nNumCh = int(set->m_nNumCh);
            x.nChMask1 = set->m_nChMask1;
            x.nBitsChMask = int(set->m_nBitsChMask);
            x.nMode = (set->GetDownMixFlag() ? coreenc::kXXChModeDownmix : 0u) |
                      (set->GetDownMixEmbeddedFlag() ? coreenc::kXXChModeEmbedded : 0u);
            x.bPrimary = set->GetPrimaryChSetFlag();
            x.bHierarchical = set->GetHierChSetFlag();
            if (set->GetDownMixEmbeddedFlag() && set->m_pMatrix != nullptr)
                for (size_t n = 0; n < set->m_pMatrix->m_nCodes.size(); ++n)
                    x.downmixCodes.push_back(set->GetDwnMixCodeCoeffByIndex(int(n)));
            s.xxch.sets.push_back(std::move(x));
            for (unsigned c = 0; c < set->m_nNumCh; ++c, ++index) {
                unsigned mask = 0;
                if (!cfg.GetChMaskForCh(index, mask))
                    cfg.kERROR("XXCh: channel %d has no speaker bit", index);
                s.xxch.chMasks.push_back(mask);
            }
        }
    }

    s.nSubs = p.nActSB;
    s.nVqsub = p.nVQ;
    s.nCentreSubs = p.nActSBCap[1];
    s.nCentreVqsub = p.nVQCap[1];
    s.nSurroundSubs = p.nActSBCap[0];
    s.nSurroundVqsub = p.nVQCap[0];
    s.nFrontJoint = p.nJICf;
    s.nSurroundJoint = p.nJICs;
    s.nExtJoint = p.nExtChSBLimit;
    s.nSUMF = p.nSUMF;
    s.nSUMS = p.nSUMS;

    s.nTransientLimit = p.nSecLimit[0];
    s.nAdpcmLimit = p.nSecLimit[1];
    s.nVqStartLimit = p.nByteSetting;
    s.bCarryHistory = p.nCoreSettings[1] != 0;

    s.nEntropyLimit = p.nHuffAu;
    s.bHuffTMode = p.bTuneA;
    s.bHuffScales = p.bTuneB;
    s.bHuffAbits = p.bTuneC;
    s.bReducedAlloc = false;
    s.b6BitScales = false;
    // A capped core has the fixed size of its core bits.
    s.nCoreBudgetMode = p.nCoreParts >= 2 ? 2 : p.nCoreSettings[0];

    s.bX96 = !p.bNoX96;
    s.bX96InCore = p.nCoreParts < 2;
    s.nX96Slot = s.bX96 && !s.bX96InCore ? p.nX96Slot : 0;
    s.nCoreLimitHz = p.nX96SplitFreq;
    s.nX96LimitHz = cfg.m_nEncSampleRate / 2; // none configured: the whole upper band
    s.nLayoutValue = p.nBandSetting;
    s.nX96Bands = 64;
    s.bX96Resolution = p.nCoreSettings[2] != 0;
    s.bReducedX96 = p.bLowRate;
    s.nX96EntropyLimit = p.nX96Setting;
    s.nX96AdpcmLimit = p.nMinusOneSetting;
    s.nX96MinBits = p.nX96Lower;
    s.nX96Budget = p.nX96Upper;
    s.nX96RevNo = p.nBandSetting;
    s.fX96Feedback = p.rX96Gain;

    s.side.bCRC = p.nCPF != 0;
    s.side.bDynRange = cfg.Request().m_bDRCEnable;
    s.side.nMediaType = cfg.m_nMediaType;
    s.side.nLFF = cfg.m_nLFE;
    s.side.bASPF = p.nASPF != 0;
    s.side.bTimeStamps = p.nTIMEF != 0;
    s.side.bAuxData = p.nAUXF != 0;
    s.side.nExtChannels = s.nExtChannels;
    s.nStreamWordBits = p.nWordLength;
    s.pBankConfig = &cfg;

    s.nFrameBits = p.nTotalBitsPerFrame;
    s.nFrameBytes = p.nProjFSIZE;
    s.nSubstreamHeaderBits = p.nCoreParts >= 2 || CoreOutsideCoreSubstream(cfg) ? p.nExtSSHeaderBits : 0;
    s.bCoreOutsideCoreSubstream = CoreOutsideCoreSubstream(cfg);
    s.bCoreResidual = cfg.m_bLossless;
    // XBR over the channels of the encode's sets (the LFE counted in its set).
    s.xbr.bEnabled = p.nXBRSlot != 0;
    s.nXBRSlot = p.nXBRSlot;
    // The core beside XBR has its fixed size (the derivation's core bits); a core that took the
    // whole frame would leave the XBR slot nothing.
    if (s.xbr.bEnabled) s.nCoreBudgetMode = 2;
    for (const CKTLEncChSetObj* set : cfg.m_ChSetObjs)
        s.xbr.setChannels.push_back(int(set->m_nNumCh));
    return s;
}

bool CoreOutsideCoreSubstream(const Config_type& cfg) {
    return (cfg.GetEncodeMode(KTLENC_MODE_SECONDARY_AUDIO) && cfg.m_nMediaType == 7) ||
           cfg.GetEncodeMode(KTLENC_MODE_EXTSS_ONLY);
}

coreenc::EncCoreHeader CoreFrameHeader(const Config_type& cfg) {
    const KTLCoreParams& p = cfg.Plan().m_Core;
    coreenc::EncCoreHeader h;
    h.bCoreInSubstream = CoreOutsideCoreSubstream(cfg);
    h.nCPF = p.nCPF;
    h.nAMODE = cfg.m_nAMODE;
    h.nSFREQ = p.nSFREQ;
    h.nRATE = p.nRATE;
    h.nDYNF = cfg.Request().m_bDRCEnable ? 1 : 0;
    h.nMediaType = cfg.m_nMediaType;
    h.nTIMEF = p.nTIMEF;
    h.nHDCD = p.nHDCD;
    h.nASPF = p.nASPF;
    h.nHFLAG = p.nHFLAG;
    h.nFILTS = p.nFILTS;
    h.nVERNUM = p.nVERNUM;
    h.nCHIST = p.nCHIST;
    h.nPCMR = p.nPCMR;
    h.nSUMF = p.nSUMF;
    h.nSUMS = p.nSUMS;
    h.nDialNorm = cfg.Plan().m_nDialNormCode;
    return h;
}

coreenc::EncAuxSettings CoreAuxSettings(const Config_type& cfg) {
    coreenc::EncAuxSettings a;
    a.nAlignBits = cfg.Plan().m_Core.nWordLengthConst;
    a.bTimeStamps = cfg.GetEncodeMode(KTLENC_MODE_TIMESTAMP);
    a.nMediaType = cfg.m_nMediaType;
    a.nDialNorm = cfg.Plan().m_nDialNormCode;
    return a;
}

std::unique_ptr<coreenc::CEncoder> CreateCoreEncoder(Config_type& cfg, const CKTLEncTimeDProc& driver) {
    try {
        auto encoder = std::make_unique<coreenc::CEncoder>(CoreEncoderSettings(cfg, driver));
        encoder->SetupAudioChSubb();
        cfg.AmendPlan().m_Core.nFILTS = encoder->Settings().nFILTS;
        encoder->SetFrameFormat(CoreFrameHeader(cfg), CoreAuxSettings(cfg), {});
        return encoder;
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    }
}

// Configuration values of the core encoder, by meaning (see the header for the mapping).
#include "encoder/CoreEncoderSetup.h"

#include "encoder/ConfigType.h"

coreenc::EncCoreSettings CoreEncoderSettings(Config_type& cfg)
{
    const KTLCoreParams& p = cfg.m_Core;
    coreenc::EncCoreSettings s;
    s.nFrameSize = cfg.m_nFrameSize;
    s.nInputRate = cfg.m_nEncSampleRate;
    s.nSamplesAtInputRate = cfg.m_nFrameSizeAtInputRate;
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
    s.nCoreBudgetMode = p.nCoreSettings[0];

    s.bX96 = !p.bNoX96;
    s.bX96InCore = p.nCoreParts < 2;
    s.nCoreLimitHz = p.nX96SplitFreq;
    s.nX96LimitHz = 0;  // none configured: the core raises it to the whole upper band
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
    s.side.bDynRange = cfg.m_bDRCEnable;
    s.side.nMediaType = cfg.m_nMediaType;
    s.side.nLFF = cfg.m_nLFE;
    s.side.bASPF = p.nASPF != 0;
    s.side.bTimeStamps = p.nTIMEF != 0;
    s.side.bAuxData = p.nAUXF != 0;
    s.side.nExtChannels = s.nExtChannels;
    s.nStreamWordBits = p.nWordLength;
    s.pBankConfig = &cfg;
    return s;
}

std::unique_ptr<coreenc::CEncoder> CreateCoreEncoder(Config_type& cfg)
{
    try {
        auto encoder = std::make_unique<coreenc::CEncoder>(CoreEncoderSettings(cfg));
        encoder->SetupAudioChSubb();
        cfg.m_Core.nFILTS = encoder->Settings().nFILTS;
        return encoder;
    } catch (const coreenc::EncSetupError& error) {
        cfg.kERROR("%s", error.what());
    }
}

/*
 * Frame size and rate figures are computed afresh on each call from the configuration and
 * m_nMaxFs, so they follow later changes to either.
 */
#include "lossless/KTLEncTimeDProc.h"

#include <cmath>

#include "encconfig/ConfigType.h"
#include "streamformat/PBRBuffer.h"

CKTLEncTimeDProc::CKTLEncTimeDProc(Config_type& config) : m_Config(config) {}

CKTLEncTimeDProc::~CKTLEncTimeDProc() { delete m_pPBRBuffer; }

unsigned CKTLEncTimeDProc::GetFrmSize() const
{
    unsigned n = unsigned(m_Config.m_nFrameSize);
    // The higher limit is tested first because such rates pass both tests: 384000 Hz with 512
    // gives 2048.
    if (m_nMaxFs > 192000) return n * 4;
    if (m_nMaxFs > 96000) return n * 2;
    return n;
}

int CKTLEncTimeDProc::GetBandRate() const
{
    // An encode rate of 0 means unset and falls back to the highest set rate.
    const int rate = m_Config.m_nEncSampleRate != 0 ? m_Config.m_nEncSampleRate : m_nMaxFs;
    return rate > 96000 ? rate / 2 : rate;
}

bool CKTLEncTimeDProc::GetLongFrameFlag() const
{
    int rate = m_Config.m_nEncSampleRate != 0 ? m_Config.m_nEncSampleRate : m_nMaxFs;
    while (rate > 96000) rate /= 2;
    // A rate halved above always stays over 48000 (192000 ends at 96000), leaving the frame size
    // to decide.
    return rate > 48000 && m_Config.m_nFrameSize > 512;
}


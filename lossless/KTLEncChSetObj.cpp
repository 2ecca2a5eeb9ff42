/*
 * Keeps a channel set's sample bins, which it owns but hands out as raw pointers, and its
 * single-bit mode flags.
 */
#include "lossless/KTLEncChSetObj.h"

CKTLEncChSetObj::CKTLEncChSetObj(Config_type& config, std::string name)
    : m_Config(config), m_sObjName(std::move(name)) {}

CKTLEncChSetObj::~CKTLEncChSetObj()
{
    // Pointers returned by AddChannel dangle from here on.
    for (CSampleBin<int>* bin : m_Channels) delete bin;
    m_Channels.clear();
}

CSampleBin<int>* CKTLEncChSetObj::AddChannel(const std::string& label, const std::string& speaker)
{
    auto* bin = new CSampleBin<int>(label, speaker);
    m_Channels.push_back(bin);
    m_nNumCh = static_cast<unsigned int>(m_Channels.size());
    return bin;
}

static bool IsModeBit(unsigned int bit)
{
    // Exactly one bit may be set: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails.
    return bit != 0 && bit <= KTLCHSETOBJ_MODE_CHMASK_UNDEFINED && (bit & (bit - 1)) == 0;
}

void CKTLEncChSetObj::SetMode(unsigned int bit, bool on)
{
    // Zero or combined masks leave the mode unchanged, without an error.
    if (!IsModeBit(bit)) return;
    if (on) m_nMode |= bit;
    else m_nMode &= ~bit;
}

bool CKTLEncChSetObj::GetMode(unsigned int bit) const
{
    return IsModeBit(bit) && (m_nMode & bit) != 0;
}

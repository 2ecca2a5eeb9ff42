// Matrices of the configuration file, the speaker remap and speaker configuration lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lossless/SampleBin.h"

class Config_type;

// Channel-configuration names, one per channel-mask bit 0-27.
constexpr int KTL_CHCFG_COUNT = 28;
extern const char* const KTL_CHCFG_NAMES[KTL_CHCFG_COUNT];
// Bit of a channel-configuration name, or -1 when the text names none.
int KTLChCfgBit(const std::string& name);

// One MATRIX block: a named table of gains (dB) from input channels (columns) to output
// channels (rows). A row holds one value per input, or one more with the row scale first.
class CMatrix {
  public:
    explicit CMatrix(std::string name);
    CMatrix(const CMatrix&) = default;
    CMatrix& operator=(const CMatrix&) = default;
    ~CMatrix() = default;

    // Checks the shape and computes one code per value. Failures throw the message as a
    // C string. Returns the number of codes.
    int CheckMatrix(bool lossless, bool enable0dBDmixScale);
    void SwitchRows(int a, int b);
    void SwitchCols(int a, int b);
    bool CopyCoeff(const CMatrix& other);

    size_t NumInputs() const { return m_InputTags.size(); }
    size_t NumOutputs() const { return m_OutputTags.size(); }
    // Values per row as stored (inputs, or inputs + 1 with a scale column).
    size_t RowLength() const;
    // Coefficient of output row r and input column c (after the scale column if any).
    float Coeff(size_t r, size_t c) const;
    // Row scale of output row r (scale column only).
    float Scale(size_t r) const;

    std::string m_sName;
    std::vector<std::string> m_InputTags;
    std::vector<std::string> m_OutputTags;
    std::vector<float> m_rCoeffs;          // INF -100.0, d.d -d.d, [d.d] +d.d
    std::vector<int32_t> m_nCodes;         // one per value
    std::vector<uint32_t> m_nuMixMapMasks; // per input: the outputs it feeds
    std::vector<uint32_t> m_nuDecChMasks;  // per output: the inputs that feed it
    bool m_bScaleColumn = false;
    bool m_bConstantScale = false;
    bool m_bSilent = false;
    bool m_bOne2One = false;
    uint32_t m_nuOutChMask = 0;
    uint32_t m_nuNonLFEOutMask = 0;
    std::vector<CSampleBin<int>*> m_InputChannels; // column order; not owned
};

// Full coefficient code 0-241 of a gain in dB (the sign is ignored; below -60 dB gives 0).
int32_t KTLMatrixFullCode(float dB);

// Helpers shared by the matrix-list and mix-configuration checks.
namespace ktlmatrix {
// The channel of every input column (the first channel of any set whose label is the tag,
// searching the sets in order), with its position among all channels of all sets. False when
// some tag names no channel.
bool FindInputChannels(const Config_type& config, const CMatrix& m, std::vector<CSampleBin<int>*>& channels,
                       std::vector<uint32_t>& positions);
// Brings the columns into ascending order of key (stable), swapping channels and keys along.
void OrderColumns(CMatrix& m, std::vector<CSampleBin<int>*>& channels, std::vector<uint64_t>& keys);
// Output channel mask from the output tags; false when a tag is no channel-configuration name.
bool OutputMask(const CMatrix& m, uint32_t& mask);
// Puts the rows into channel-mask order.
void OrderRowsByChMask(CMatrix& m);
} // namespace ktlmatrix

// The REMAPSPEAKER matrix list.
class CKTLEncSpkrRemap {
  public:
    explicit CKTLEncSpkrRemap(std::string name) : m_sName(std::move(name)) {}
    int CheckMatrix(Config_type* config, CMatrix* m);

    std::string m_sName;
    std::vector<std::string> m_MatrixNames;
    std::vector<CMatrix*> m_Matrices; // resolved; not owned
};

// The SPEAKER_CONFIG matrix list.
class CKTLEncSpkrConfig {
  public:
    explicit CKTLEncSpkrConfig(std::string name) : m_sName(std::move(name)) {}
    int CheckMatrix(Config_type* config, CMatrix* m);

    std::string m_sName;
    std::vector<std::string> m_MatrixNames;
    std::vector<CMatrix*> m_Matrices; // resolved; not owned
};

// Mix-out configurations of mixing assets and secondary audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class Config_type;
class CMatrix;

// Mode bits of a mix configuration.
enum : unsigned int {
    KTLMIXCFG_MODE_6CH_DMIX = 1,    // has a six-channel down-mix matrix
    KTLMIXCFG_MODE_STEREO_DMIX = 2, // has a stereo down-mix matrix
};

// One MIXCONFIG block: a named list of mixing matrices, the first the main mix.
class CKTLEncMixConfig {
  public:
    explicit CKTLEncMixConfig(std::string name);
    CKTLEncMixConfig(const CKTLEncMixConfig& other);
    CKTLEncMixConfig& operator=(const CKTLEncMixConfig& other);
    ~CKTLEncMixConfig();

    // Validates a mixing matrix against the channel sets: orders its rows and columns, finds
    // the outputs each input feeds and decides whether the mix is one to one. 1, or a
    // configuration error.
    int CheckMatrix(Config_type* config, CMatrix* m);
    int ReDeriveMixMapMask(Config_type* config, CMatrix* m, bool pan);
    int Check4EmbedDMixMatrix(Config_type* config);
    int Check4EmbedDMixMatrix(Config_type* config, CMatrix* m);
    int SortMatrix();
    void SetMixConfigMode(unsigned int mode, bool on);
    bool GetMixConfigMode(unsigned int mode) const;
    bool DeriveMatrixConstantScaleFactor(bool& constant);
    bool CopyMatrixCoeff(const CKTLEncMixConfig& other);

    std::string m_sName;
    std::vector<std::string> m_MatrixNames;
    std::vector<CMatrix*> m_Matrices; // first = main mix
    bool m_bOne2One = false;
    bool m_bPerChScale = false;
    uint32_t m_nuMode = 0;
    bool m_bOwnsMatrices = false;

  private:
    void CopyFrom(const CKTLEncMixConfig& other);
    void FreeOwned();
};

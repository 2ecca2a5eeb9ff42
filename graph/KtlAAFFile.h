// KtlAAFFile: the AAF mix-scaling module (id 13000).
//
// Writes gain values into the metadata of every block that passes, never touching the samples;
// the encoder module applies them. Values are attenuations in dB, 0 or more (a gain of -6 dB is
// stored as 6.0):
// - primary scales (metadata flag 1): mode 1 takes one automation slot for all six primary
//   channels, mode 2 one slot per channel, mode 4 (fade) computes a static attenuation reached
//   through a fade-down at the start and released through a fade-up at the end of the encode;
// - mix coefficients (metadata flag 2, scaleFlags bit 3): five automation slots.
// Automation is read with AutomParse (the project's own automation text format; real AAF files
// are not read and fail with 13019). Positive gains are clamped to 0 dB and reported once through
// the message callback (code 13001). The module owns its parser only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graph/AutomParse.h"
#include "graph/KtlBasicModule.h"

// Init record of module 13000.
class KtlAAFFileInit : public KtlModuleData {
  public:
    int32_t scaleFlags = 0;             // bits 0-2: 1 single, 2 multiple, 4 fade; bit 3 (8): mix
    std::string aafPath;                // automation file
    int32_t tcRateCode = 0;             // the encode's timecode rate code (1-12)
    std::vector<int32_t> prmScaleSlots; // slots of the primary scales, in primary-channel order
    std::vector<int32_t> mixCoeffSlots; // slots of the five mix coefficients
    float attenuationDb = 0.0f;         // fade: attenuation in dB, 0 or more
    uint64_t fadeDownLength = 0;        // fade: samples to reach the attenuation (0: none)
    uint64_t fadeUpLength = 0;          // fade: samples to release it at the end (0: none)
    uint64_t encodeLength = 0;          // fade: samples of the whole encode
};

class KtlAAFFile : public KtlBasicModule {
  public:
    static constexpr int32_t ERR_NOT_IMPLEMENTED = 13001;
    static constexpr int32_t ERR_STATE = 13003;
    static constexpr int32_t ERR_INIT_OBJECT = 13005;
    static constexpr int32_t ERR_BUS_PORT = 13013;
    static constexpr int32_t ERR_BUS_INVALID = 13014;
    static constexpr int32_t ERR_METADATA = 13017;     // a block without metadata
    static constexpr int32_t ERR_PARSER_ALLOC = 13018; // "Parser allocation"
    static constexpr int32_t ERR_PARSE = 13019;        // "Unable to parse specified file"
    static constexpr int32_t ERR_RATE_FIRST = 13020;   // rate codes 1-12: 13020-13031
    static constexpr int32_t ERR_RATE_UNKNOWN = 13032;
    static constexpr int32_t ERR_SCALE_MODE = 13033;  // more than one primary mode
    static constexpr int32_t ERR_PRM_INDICES = 13034; // too few or negative primary slots
    static constexpr int32_t ERR_PRM_INDEX = 13035;   // primary slot beyond the file's slots
    static constexpr int32_t ERR_MIX_INDICES = 13036; // too few or negative mix slots
    static constexpr int32_t ERR_MIX_INDEX = 13037;   // mix slot beyond the file's slots

    enum Mode : uint32_t { MODE_NONE = 0, MODE_SINGLE = 1, MODE_MULTIPLE = 2, MODE_FADE = 4 };
    static constexpr int32_t kMixFlag = 8;
    static constexpr const char* kPositiveGainText = "\nPositive mix gain coefficient reduced to 0dB\n";

    KtlAAFFile();
    ~KtlAAFFile() override;

    int32_t initialize(KtlModuleData* initData) override;
    int32_t uninitialize() override;
    // Stamps the block's metadata and returns the block; a null block is returned as null.
    // Throws 13017 for a block without metadata.
    void* operator()(void* block) override;

    // Primary mode from scaleFlags bits 0-2: 0, or 13033 when more than one is set.
    int32_t setPrmScaleMode(uint32_t flags);
    int32_t validatePrmScale();
    int32_t validateMixCoeff();
    // The error of an automation file at another rate: 13020-13031 for codes 1-12, else 13032.
    static int32_t getFrameRateError(int rateCode);
    // Advances the fade by one block and leaves the block's value in the current primary value.
    void prmFadeDownUpSimulation(KtlAudioData* block);

    uint32_t getMode() const { return m_nMode; }
    bool getMixing() const { return m_bMixing; }
    float getPrmValue() const { return m_fPrmValue; }
    uint32_t getFadeState() const { return m_nFadeState; }

  private:
    // Attenuation of one automation value: -v, or 0 (reported once) for a positive gain.
    float attenuationOf(uint32_t slot, uint64_t position);

    std::unique_ptr<AutomParse> m_pParser;
    std::string m_sPath;
    std::vector<int32_t> m_prmSlots;
    std::vector<int32_t> m_mixSlots;
    uint32_t m_nMode = MODE_NONE;
    bool m_bMixing = false;
    uint32_t m_nSlotCnt = 0;
    float m_fPrmValue = 0.0f;
    float m_fMixValue = 0.0f;
    bool m_bPositiveReported = false;
    // Fade mode.
    uint32_t m_nFadeState = 0; // 0 first block, 1 fading down, 2 reached, 3 holding, 4 fading up
    float m_fAttenDb = 0.0f;
    double m_dAttenLinear = 1.0; // 10^(dB/20)
    uint64_t m_nEncodeLength = 0;
    uint64_t m_nFadeDownLength = 0;
    uint64_t m_nFadeUpStart = 0; // encodeLength - fadeUpLength
    uint64_t m_nBlockSize = 0;   // the size of the first block
    uint64_t m_nProcessed = 0;   // samples before the current block
};

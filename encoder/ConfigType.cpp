/*
 * Builds, fills and tears down the encoder configuration and carries its messages. The constructor
 * creates the helper objects and then calls Init, which resets the request and plan and parses the
 * built-in matrices through the same scanner that reads configuration text. Errors, warnings and
 * information are formatted into m_sLastMessage; while m_pHeld is set, errors and warnings are
 * queued there instead of being issued, and ReplayHeld issues them later. The digest code is
 * independent of this: callers queue copies of their data under one mutex, a worker thread hashes
 * them in order, and Final waits for the queue to drain before closing the MD5.
 */
#include "encoder/internal/ConfigType.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "streamformat/AlignedMem.h"
#include "encoder/internal/KTLEncGenConfig.h"
#include "encoder/internal/Matrix.h"
#include "encoder/internal/MixConfig.h"
#include "encoder/internal/cfgFlexLexer.h"
#include "encoder/internal/dynFlexLexer.h"
#include "encoder/internal/KTLEncChSetObj.h"
#include "encoder/internal/KTLEncTimeDProc.h"
#include "streamformat/KTLHDFile.h"
#include "streamformat/SubStrmFrm.h"
#include "encoder/EncReport.h"

// ---------------------------------------------------------------------------------------------
// MD5

MD5::MD5() {
    MD5Init(&m_Context);
}

// Data arriving after Final is ignored, since the context is already closed. A zero length returns
// before the pointer is used.
void MD5::Update(const void* data, size_t length) {
    if (m_bFinal || length == 0) return;
    MD5Update(&m_Context, static_cast<const uint8_t*>(data), length);
}

// May be called again: later calls keep the first digest and its text. Each byte becomes two
// lowercase hex digits, high half first, so 0x3a gives "3a".
void MD5::Final() {
    if (m_bFinal) return;
    MD5Final(m_Digest, &m_Context);
    m_bFinal = true;
    static const char hex[] = "0123456789abcdef";
    m_sDigest.clear();
    for (unsigned char b : m_Digest) {
        m_sDigest += hex[b >> 4];
        m_sDigest += hex[b & 15];
    }
}

// Pieces still queued are dropped, so a digest is complete only if Final ran before. The stop flag
// is set under the lock so that the worker cannot test it, miss the change and then sleep through
// the notification. The join must come before the members the worker uses are destroyed.
CBackgroundDigest::~CBackgroundDigest() {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_bStop = true;
        m_Queue.clear();
    }
    m_Wake.notify_all();
    if (m_Thread.joinable()) m_Thread.join();
}

// The caller's bytes are copied, so its buffer may be reused as soon as this returns. The worker
// is started by the first data that is not empty; if it cannot be created, m_bNoThread makes this
// and all later calls hash on the caller's thread.
void CBackgroundDigest::Update(const void* data, size_t length) {
    if (length == 0 || m_Digest.m_bFinal) return;
    if (!m_Thread.joinable() && !m_bNoThread) {
        try {
            m_Thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            m_bNoThread = true;
        }
    }
    if (m_bNoThread) {
        m_Digest.Update(data, length);
        return;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::vector<unsigned char> piece;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // A spare buffer brings its old capacity along, which saves an allocation for pieces of
        // similar size.
        if (!m_Spare.empty()) {
            piece = std::move(m_Spare.back());
            m_Spare.pop_back();
        }
    }
    // Copied with the lock released, so that a long piece does not hold up the worker.
    piece.assign(bytes, bytes + length);
    {
        std::unique_lock<std::mutex> hold(m_Lock);
        // The test for zero lets a piece longer than kMaxQueued in when nothing else is queued; by
        // the sum alone it would never fit.
        m_Room.wait(hold, [&] { return m_nQueued == 0 || m_nQueued + length <= kMaxQueued; });
        m_nQueued += length;
        m_Queue.push_back(std::move(piece));
        // A sleeping thread is woken once a batch has gathered, not for every piece.
        if (!m_bWaiting || m_nQueued < kWakeBytes) return;
        // Cleared here and not only by the worker, so that further calls made before it actually
        // wakes do not notify it again.
        m_bWaiting = false;
    }
    m_Wake.notify_one();
}

// m_bFlush lets the worker take what is left even when it is less than kWakeBytes. Once m_nQueued
// is 0 the worker has finished with m_Digest, so closing it on this thread does not race. Without
// a worker everything has already been hashed.
void CBackgroundDigest::Final() {
    if (m_Thread.joinable()) {
        std::unique_lock<std::mutex> hold(m_Lock);
        m_bFlush = true;
        m_Wake.notify_one();
        m_Room.wait(hold, [&] { return m_nQueued == 0; });
    }
    m_Digest.Final();
}

void CBackgroundDigest::Run() {
    for (;;) {
        std::vector<unsigned char> piece;
        {
            std::unique_lock<std::mutex> hold(m_Lock);
            // Queued pieces are taken one after the other; once they are done the thread sleeps
            // until a batch has gathered (or the rest is wanted).
            auto ready = [&] {
                // m_bWorking makes the batch size matter only for waking: once started, the worker
                // takes even a tiny piece until the queue is empty, and only then waits for
                // kWakeBytes again.
                return m_bStop || (!m_Queue.empty() && (m_bWorking || m_bFlush || m_nQueued >= kWakeBytes));
            };
            if (!ready()) {
                m_bWorking = false;
                m_bWaiting = true;
                m_Wake.wait(hold, ready);
                m_bWaiting = false;
            }
            m_bWorking = true;
            // Must be tested before front(), because the destructor empties the queue and also
            // satisfies the wait.
            if (m_bStop) return;
            piece = std::move(m_Queue.front());
            m_Queue.pop_front();
        }
        // Hashed without the lock, so callers can go on queueing. A single worker taking pieces
        // from the front keeps the bytes in the order they were given.
        m_Digest.Update(piece.data(), piece.size());
        {
            std::lock_guard<std::mutex> hold(m_Lock);
            // Counted off only after hashing, not when the piece leaves the queue, so zero means
            // that nothing is waiting or in progress; Final depends on this. The size is read
            // before the buffer is moved to the spares.
            m_nQueued -= piece.size();
            // Kept while the spares hold no more than may wait at a time.
            if (m_Spare.size() < kMaxSpares) m_Spare.push_back(std::move(piece));
        }
        m_Room.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Config_type

const KTLEncErrMsg Config_type::EN_US_ERRMSG[] = {
    {KTLENC_MSG_OK, "OK"},
    {KTLENC_MSG_ES_DMIX_SATURATION, "Saturation in ES down-mix"},
    {KTLENC_MSG_BUFFER_OUT_MISMATCH, "Buffer Out mis-match"},
    {KTLENC_MSG_PREPROCESS4ES_CHANNELS,
     "PreProcess4ES(): Up to two channels can be processed for matrix ES."},
    {KTLENC_MSG_PREPROCESS4ES_XMODE, "PreProcess4ES(): Invalid XMode."},
    {KTLENC_MSG_END, "Bad error number"},
};

Config_type::Config_type(KTLEncMsgCallback callback) {
    for (CKTLintA*& a : m_pDynArrays) {
        a = new CKTLintA(16);
        a->SetSize(14);
    }
    // The streams must be set before Init at the end of the constructor, because Init parses text
    // and an error there is written through m_pErrStream.
    m_pInfoStream = &encreport::Out();
    m_pWarnStream = &encreport::Err();
    m_pErrStream = &encreport::Err();
    m_pCallback = callback;

    m_pKTLHDFile = new CKTLHDFile();
    m_pSpkrRemap = new CKTLEncSpkrRemap("Not Specified");
    m_pSpkrConfig = new CKTLEncSpkrConfig("Not Specified");
    m_pGenConfig = new KTLEncGenConfig(*this);

    m_rFadeInStartLevel = 0.03162277660168379;

    Init();
}

// The configuration owns everything released here. The per-frame lists are deleted separately from
// m_MixConfigs and m_Matrices, so one object must never be entered in both. Work buffers go back
// through ReclaimMem, not delete. Channel sets go before the matrices they point to.
Config_type::~Config_type() {
    for (void* p : m_WorkBuffers)
        ReclaimMem(p);
    m_WorkBuffers.clear();

    delete m_pEncSubStream;
    m_pEncSubStream = nullptr;

    for (CKTLEncChSetObj* c : m_ChSetObjs)
        delete c;
    m_ChSetObjs.clear();

    delete m_pKTLHDFile;
    m_pKTLHDFile = nullptr;

    for (CKTLEncMixConfig* mc : m_MixConfigs)
        delete mc;
    m_MixConfigs.clear();
    for (auto& list : m_FrmMixConfigs)
        for (CKTLEncMixConfig* mc : list)
            delete mc;
    m_FrmMixConfigs.clear();

    delete m_pSpkrRemap;
    delete m_pSpkrConfig;
    delete m_pGenConfig;

    for (auto& list : m_FrmMatrices)
        for (CMatrix* m : list)
            delete m;
    m_FrmMatrices.clear();
    for (CMatrix* m : m_Matrices)
        delete m;
    m_Matrices.clear();

    for (CKTLintA*& a : m_pDynArrays) {
        delete a;
        a = nullptr;
    }
}

// The request is reset first because the media type, rear attenuation and phase shift working
// copies are taken from its defaults. Encode-mode bits and the lists of parsed objects are not
// touched here.
void Config_type::Init() {
    m_Request = ConfigRequest{};
    m_MediaBitRate.reset();
    m_Plan = ConfigPlan{};
    m_nMediaType = m_Request.m_nMediaType;
    m_nBitsPerSample = 0;
    // Marks the layout as not yet known; 0 would be a real code, "1/0".
    m_nAMODE = -1;
    m_bAttenuateRearCh = m_Request.m_bAttenuateRearCh;
    m_bESPhaseShift = m_Request.m_bESPhaseShift;
    m_nExtraChannels = 0;
    m_nExtendedChannels = 0;
    m_nDiscreteES = 0;
    m_bLossy = false;
    m_bLossless = false;
    // Kept last, since the parse works on this same object and a reset after it could undo what it
    // had set.
    PreDefinedMatrices();
}

// The two ES downmix matrices every configuration may name: the surround-centre input feeds
// both surrounds at -3 dB, every row scale 0 dB.
static const char kPreDefinedMatrices[] = "BEGIN MATRIX KTLES_LEGACY_DM_MATRIX\n"
                                          "INPUT es\n"
                                          "r = 0.0 INF\n"
                                          "l = 0.0 INF\n"
                                          "sr = 0.0 3.0\n"
                                          "sl = 0.0 3.0\n"
                                          "lfe = 0.0 INF\n"
                                          "c = 0.0 INF\n"
                                          "END MATRIX\n"
                                          "BEGIN MATRIX KTLES_LEGACY_DM_MATRIX_NO_LFE\n"
                                          "INPUT es\n"
                                          "r = 0.0 INF\n"
                                          "l = 0.0 INF\n"
                                          "sr = 0.0 3.0\n"
                                          "sl = 0.0 3.0\n"
                                          "c = 0.0 INF\n"
                                          "END MATRIX\n";

void Config_type::PreDefinedMatrices() {
    std::istringstream text(kPreDefinedMatrices);
    ParseConfigStream(&text);
}

// Accepts exactly one known bit. mode & (mode - 1) clears the lowest set bit, so 4 gives 4 & 3 = 0
// and passes, while 6 gives 6 & 5 = 4 and is refused. Zero and bits above the last known mode are
// refused too.
static bool IsEncodeModeBit(unsigned int mode) {
    return mode != 0 && mode <= KTLENC_MODE_LOWBITRATE_CORE && (mode & (mode - 1)) == 0;
}

// Changes the bits in force only, which is how validation switches modes on and off without
// altering what was asked. A mask that is not a single known bit is ignored silently.
void Config_type::SetEncodeMode(unsigned int mode, bool on) {
    if (!IsEncodeModeBit(mode)) return;
    if (on)
        m_nuEncodeMode |= mode;
    else
        m_nuEncodeMode &= ~mode;
}

// Also records the choice in the request, so that asked modes can be told apart from those derived
// later.
void Config_type::AskEncodeMode(unsigned int mode, bool on) {
    SetEncodeMode(mode, on);
    if (!IsEncodeModeBit(mode)) return;
    if (on)
        m_Request.m_nuAskedEncodeMode |= mode;
    else
        m_Request.m_nuAskedEncodeMode &= ~mode;
}

// Sets the flag in the request and the working one together; ValidateFinalModes may later clear
// the working one only.
void Config_type::AskMixAssetName(const std::string& name) {
    m_Request.m_sMixAssetName = name;
    m_Request.m_bMixAssetNameSet = m_bMixAssetNameSet = true;
}

// A mask with several bits yields false, even if all of them are set, so modes have to be asked
// one at a time.
bool Config_type::GetEncodeMode(unsigned int mode) const {
    return IsEncodeModeBit(mode) && (m_nuEncodeMode & mode) != 0;
}

void Config_type::ParseConfigStream(std::istream* stream) {
    // Characters no item takes are echoed as the scanner does, on the report channel.
    cfgFlexLexer lexer(stream, &encreport::Out());
    lexer.SetConfig(this);
    int result = 0;
    // The scanner's text is copied out of the handler and reported after it, since kERROR may
    // itself throw. The lexer is declared outside the try block so that its line number is still
    // available then.
    std::string fatal;
    try {
        result = lexer.yylex();
    } catch (const cfgScannerError& e) {
        fatal = e.what();
    }
    if (!fatal.empty()) kERROR("%s at line (%d)", fatal.c_str(), lexer.lineno());
    if (result == -1) kERROR("Syntax error in configuration at line (%d)", lexer.lineno());
}

// Returns true only if text was generated and parsed by this very call; false means that it had
// been done before or that there was nothing to generate.
bool Config_type::GenParseConfigStream() {
    if (m_bGenerated) return false;
    std::string text;
    if (!m_pGenConfig->GenerateConfigStream(text)) return false;
    std::istringstream stream(text);
    ParseConfigStream(&stream);
    // Set after the parse, so an error thrown from it does not mark the generated text as taken.
    m_bGenerated = true;
    return true;
}

void Config_type::ParseCoeffStream(std::istream* stream) {
    // The timecode rate, clock and start are handed over before scanning so that they are in place
    // for the events read. The clock is the rate of channel set 0; without channel sets the events
    // keep whatever settings they have.
    if (!m_ChSetObjs.empty()) {
        m_DynEvents.TCRate(m_Request.m_sTCRate);
        m_DynEvents.TCClock(std::to_string(m_ChSetObjs[0]->m_nFsChSet));
        m_DynEvents.TCStart(m_Request.m_sTCStart);
    }
    dynFlexLexer lexer(stream, &encreport::Out());
    lexer.SetConfig(this);
    int result = 0;
    std::string fatal;
    try {
        result = lexer.yylex();
    } catch (const dynScannerError& e) {
        fatal = e.what();
    }
    if (!fatal.empty()) kERROR("%s at line (%d)", fatal.c_str(), lexer.lineno());
    if (result == -1) kERROR("Syntax error in coefficents at line (%d)", lexer.lineno());
    g_encReport.Say("\n\n");
    m_DynEvents.List();
    g_encReport.Say("\n\n");
    g_encReport.Flush();
}

// Longer messages are cut to KTLENC_MAX_MESSAGE characters, and a formatting failure gives an
// empty message instead of an undefined buffer.
void Config_type::SetLastMessage(const char* format, va_list args) {
    char text[KTLENC_MAX_MESSAGE + 1];
    int n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) text[0] = '\0';
    m_sLastMessage = text;
}

// Passed through "%s" so that a percent sign in the text is not read as a format.
void Config_type::Fail(const char* text) {
    kERROR("%s", text);
}

// Ends in one of two ways. While messages are held, the error is queued and a const char* is
// thrown, which a handler for std::exception does not catch. Otherwise the text goes to the error
// stream and g_encReport.Fail is called. The message callback is not used for errors.
void Config_type::kERROR(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetLastMessage(format, args);
    va_end(args);
    if (m_pHeld != nullptr) {
        // Only unwinds: the failure is reported when the held message is replayed.
        m_pHeld->push_back({0, m_sLastMessage, true});
        throw "PROGRAM TERMINATED";
    }
    m_sLastMessage += "\n\n";
    *m_pErrStream << m_sLastMessage << std::flush;
    g_encReport.Fail("PROGRAM TERMINATED");
}

// A held warning keeps its code, so the replay comes back through this overload. The callback
// receives a pointer into m_sLastMessage, which the next message overwrites.
void Config_type::kWARN(unsigned int code) {
    m_sLastMessage = GetMessage(static_cast<int>(code));
    if (m_pHeld != nullptr) {
        m_pHeld->push_back({code, m_sLastMessage, false});
        return;
    }
    if (m_pCallback != nullptr) {
        m_pCallback(m_pOwner, code, m_sLastMessage.data());
    } else {
        *m_pWarnStream << m_sLastMessage << std::flush;
    }
}

// Free text is always passed on with code 0, which ReplayHeld uses to choose this overload again.
void Config_type::kWARN(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetLastMessage(format, args);
    va_end(args);
    if (m_pHeld != nullptr) {
        m_pHeld->push_back({0, m_sLastMessage, false});
        return;
    }
    if (m_pCallback != nullptr) {
        m_pCallback(m_pOwner, 0, m_sLastMessage.data());
    } else {
        *m_pWarnStream << m_sLastMessage << std::flush;
    }
}

// Keeps the original order. m_pHeld has to be null by now, otherwise the messages would be queued
// again instead of issued. The texts are already formatted and so go through "%s".
void Config_type::ReplayHeld(const std::vector<HeldMessage>& held) {
    for (const HeldMessage& m : held) {
        if (m.error) kERROR("%s", m.text.c_str());
        if (m.code != 0)
            kWARN(m.code);
        else
            kWARN("%s", m.text.c_str());
    }
}

void Config_type::kINFO(const char* format, ...) {
    va_list args;
    va_start(args, format);
    SetLastMessage(format, args);
    va_end(args);
    *m_pInfoStream << m_sLastMessage << std::flush;
}

const char* Config_type::GetMessage(int code) {
    // The loop has no other bound than the KTLENC_MSG_END row, which must stay last in the table.
    // Its text is also the answer for an unknown code.
    for (const KTLEncErrMsg* e = EN_US_ERRMSG;; ++e) {
        if (static_cast<int>(e->code) == code || e->code == KTLENC_MSG_END) return e->text;
    }
}

// Both columns are written as integers, so float values lose their fraction: 1.9 is written as 1.
// An existing file is replaced; if it cannot be opened, a message is put out and the encode
// carries on.
template <typename A, typename B>
static void DumpPairs(const char* path, const A* first, const B* second, int count) {
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) {
        g_encReport.Put(ktlreport::Stream::Out, "ERROR: Close the .csv file in Excel");
        return;
    }
    for (int i = 0; i < count; ++i)
        std::fprintf(f, "%d,%d\n", static_cast<int>(first[i]), static_cast<int>(second[i]));
    std::fclose(f);
}

void Config_type::kDUMP(const char* path, const int* first, const int* second, int count) {
    DumpPairs(path, first, second, count);
}

void Config_type::kDUMP(const char* path, const float* first, const float* second, int count) {
    DumpPairs(path, first, second, count);
}

void Config_type::kDUMP(const char* path, const int* first, const float* second, int count) {
    DumpPairs(path, first, second, count);
}

// Names are compared exactly, and the first match in list order wins if a name occurs twice. The
// result is null if there is none, and the object stays owned by the configuration.
CKTLEncChSetObj* Config_type::FindChSetObj(const std::string& name) const {
    for (CKTLEncChSetObj* c : m_ChSetObjs)
        if (c->m_sObjName == name) return c;
    return nullptr;
}

CMatrix* Config_type::FindMatrix(const std::string& name) const {
    for (CMatrix* m : m_Matrices)
        if (m->m_sName == name) return m;
    return nullptr;
}

#include "jobserver/internal/KTLSvc.h"
#include "jobserver/internal/CmdParser.h"

#include "graph/KtlAudioFileIn.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

int KTLSvc::msgFn(int type, int letter, const char* text) {
    if (replyCb == nullptr) return -1;
    return replyCb(boundId, type, letter, text, text ? int(strlen(text)) : 0);
}

int readAudioFileSettings(const std::vector<std::string>& paths, KtlAudioFileInSettings& settings) {
    // Paths come from clients: a pipe or a device would hold the asking session's thread in
    // its first read, so only regular files are opened (missing ones fail in the module).
    for (const std::string& path : paths) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return KtlAudioFileIn::ERR_FILE_TYPE;
    }
    std::unique_ptr<KtlAudioFileIn> module(new (std::nothrow) KtlAudioFileIn());
    if (!module) return SVC_NO_FILE_MODULE;
    KtlAudioFileInInit init;
    init.fileNames = paths;
    int rc = module->open(nullptr);
    if (rc == 0) {
        rc = module->initialize(&init);
        if (rc == 0) {
            rc = module->getSettings(&settings);
            module->uninitialize();
        }
    }
    module->close();
    return rc;
}

namespace {

// A single-precision value truncated to an unsigned count, limited to 0..4294967295.
unsigned truncUnsigned(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967296.0f) return UINT_MAX;
    return unsigned(v);
}

} // namespace

int KTLSvcAudioFileInfo::process(int letter, int, char* text, int length) {
    if (letter != 'A' && letter != 'T') return SVC_UNKNOWN_REQUEST;
    reply.clear();
    int rc = 0;
    if (length >= REQUEST_AREA_SIZE) {
        // Longer than the request area: no request is cut short and answered as another.
        rc = SVC_REQUEST_TOO_LONG;
    } else {
        request.assign(text != nullptr && length > 0 ? text : "",
                       text != nullptr && length > 0 ? size_t(length) : 0);
        rc = letter == 'A' ? getFileInformation() : getTCInformation();
    }
    if (rc != 0) reply.clear();
    msgFn(SVC_REPLY_TYPE, letter, reply.c_str());
    return rc;
}

int KTLSvcAudioFileInfo::getFileInformation() {
    // A, blank, then the path between double quotes.
    if (request.size() < 3) return SVC_REQUEST_TOO_SHORT;
    const std::string path = request.substr(3, request.size() - 4);
    KtlAudioFileInSettings s;
    const int rc = readAudioFileSettings({path}, s);
    if (rc != 0) return rc;

    // Duration in single precision, as the clients have always shown it.
    const float seconds = s.sampleRate ? float(s.sampleCnt) / float(s.sampleRate) : 0.0f;
    const unsigned hours = truncUnsigned(seconds / 3600.0f);
    const unsigned minutes = truncUnsigned((seconds - float(hours) * 3600.0f) / 60.0f);
    const float secs = seconds - float(hours) * 3600.0f - float(minutes) * 60.0f;
    char text[160];
    snprintf(text, sizeof(text), "%u %u %u %02u:%02u:%06.3f %d %llu %u", s.channelCnt, s.bitDepth,
             s.sampleRate, hours, minutes, double(secs), s.ssmValid ? 1 : 0,
             static_cast<unsigned long long>(s.ssmValid ? s.ssm : 0), unsigned(s.sampleCnt));
    reply = text;
    return 0;
}

int KTLSvcAudioFileInfo::getTCInformation() {
    std::unique_ptr<CmdParser> parser;
    try {
        parser = std::make_unique<CmdParser>(request);
    } catch (...) {
        return SVC_NO_PARSER;
    }
    // The configuration file is not needed to answer.
    if (parser->parseResult != 0 && parser->parseResult != CMDPARSE_NO_CONFIG_FILE)
        return parser->parseResult;
    KtlAudioFileInSettings s;
    int rc = readAudioFileSettings(parser->inputFiles, s);
    if (rc != 0) return rc;
    rc = parser->setCoreChSampleRate(int(s.sampleRate));
    if (rc != 0) return rc;
    if (s.ssmValid && parser->useBwfStart) {
        rc = parser->setSampleStartBWF(s.ssm);
        if (rc != 0) return rc;
    }
    rc = parser->setSampleEnd(s.sampleCnt);
    if (rc != 0) return rc;
    reply = parser->tcFileStart + " " + parser->tcFileEnd;
    return 0;
}

namespace {

KTLSvc* builtinService() {
    return new (std::nothrow) KTLSvcAudioFileInfo();
}

std::atomic<SvcFactory> svcFactory{builtinService};

} // namespace

KTLSvc* ktlSvcCreate() {
    return svcFactory.load()();
}

void ktlSvcSetFactory(SvcFactory factory) {
    svcFactory = factory ? factory : builtinService;
}

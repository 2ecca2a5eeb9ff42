// The stream verification program: decodes one encoded stream file from its first frame to its
// last through the decoder's C interface in stream-verify mode, prints a few facts about the
// stream and tells whether every frame the file should hold was decoded. A container whose
// frames all decode also has its presentation chunk checked against them (PresentationCheck.h).
//
// Exit status: 0 only when the stream passes; 1 when it fails, cannot be opened or no file is
// named; 2 for an option value out of range (nothing is decoded then).
// Everything the verifier itself prints goes to the report it is given: by default the
// program's standard output (the usage text to standard error).
#pragma once

#include <string_view>

class CKTLDecConfig;

// Where the verifier's texts go; the program passes KTLVerifyStdio(), a caller may keep them.
class KTLVerifyReport {
  public:
    enum Stream { Out, Err };
    virtual ~KTLVerifyReport() = default;
    // One piece of text, byte for byte as it is to be seen.
    virtual void Write(Stream stream, std::string_view text) = 0;
    // What was written so far should be seen now (the verifier's last act before it returns).
    virtual void Flush() {}
};

// Standard output and standard error.
KTLVerifyReport& KTLVerifyStdio();

enum KTLVerifyParse { KTLVERIFY_GO, KTLVERIFY_USAGE, KTLVERIFY_CONFIG_ERROR };

// Prints the banner, then the usage (no file named) or applies the options to config. Every
// argument from the first on is examined; no argument is read past its end.
KTLVerifyParse parseCmdLine(int argc, char** argv, CKTLDecConfig* config,
                            KTLVerifyReport& report = KTLVerifyStdio());

// The whole program; returns its exit status.
int StreamVerifyMain(int argc, char** argv, KTLVerifyReport& report = KTLVerifyStdio());

// A bit rate in kbps of bytes per frame of frameDuration seconds, truncated toward zero to an
// unsigned 32-bit number (0 below zero, 4294967295 above).
unsigned KTLVerifyBitRate(unsigned bytes, double frameDuration);

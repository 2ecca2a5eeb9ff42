// The stream verification program: decodes one encoded stream file from its first frame to its
// last through the decoder's C interface in stream-verify mode, prints a few facts about the
// stream and tells whether every frame the file should hold was decoded. A container whose
// frames all decode also has its presentation chunk checked against them (PresentationCheck.h).
//
// Exit status: 0 only when the stream passes; 1 when it fails, cannot be opened or no file is
// named; 2 for an option value out of range (nothing is decoded then).
#pragma once

class CKTLDecConfig;

enum KTLVerifyParse { KTLVERIFY_GO, KTLVERIFY_USAGE, KTLVERIFY_CONFIG_ERROR };

// Prints the banner, then the usage (no file named) or applies the options to config. Every
// argument from the first on is examined; no argument is read past its end.
KTLVerifyParse parseCmdLine(int argc, char** argv, CKTLDecConfig* config);

// The whole program; returns its exit status.
int StreamVerifyMain(int argc, char** argv);

// A bit rate in kbps of bytes per frame of frameDuration seconds, truncated toward zero to an
// unsigned 32-bit number (0 below zero, 4294967295 above).
unsigned KTLVerifyBitRate(unsigned bytes, double frameDuration);

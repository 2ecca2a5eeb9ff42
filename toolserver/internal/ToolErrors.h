// The tool error table: every file operation of the tool server reports one small integer,
// 0 for success, otherwise a code of this table, which pairs each code with its English text.
// Inside a job a code may travel as a thrown `ErrorCodes`; the job's Start catches it.
#pragma once

#include <string>

// A tool error code carried as an exception.
struct ErrorCodes {
    int code; // a code of the tool error table, 1 to 42
};

// One entry of the table.
struct ToolMessage {
    int code;
    const char* text;
};

// Codes the tool operations raise by name.
enum ToolError : int {
    kToolOK = 0,
    kToolNoExtension = 1,
    kToolBadExtension = 2,
    kToolCannotOpen = 3,
    kToolZeroSize = 4,
    kToolCorrupt = 5,
    kToolMissingHeader = 6,
    kToolNeedsPadding = 7,
    kToolOutOfRange = 8,
    kToolBadDropFrame = 9,
    kToolDropModeMismatch = 10,
    kToolNotValidTime = 11,
    kToolFrameCountTooBig = 12,
    kToolUnrecognizedTimecode = 13,
    kToolNoCommonTimecode = 14,
    kToolNoTimecode = 15,
    kToolNoBlackout = 16,
    kToolUnsupportedAssets = 18,
    kToolNotCompatible = 21,
    kToolSmoothed = 24,
    kToolRestriped = 25,
    kToolOverlapNotIdentical = 28,
    kToolOverlapTooShort = 29,
    kToolFrameOpsDisabled = 30,
    kToolEmptyBlackout = 31,
    kToolCanceled = 32,
    kToolLBRNotSupported = 34,
    kToolSACANotSupported = 35,
    kToolDelayIncorrect = 36,
    kToolTimecodeChunkMissing = 37,
    kToolOutOfSpace = 38,
    kToolOutputNamesInput = 39, // the output names an input or another output of the job
    kToolOutputNotAFile = 40,   // the output's name is taken by a folder or another non-file
    kToolOutputNotCreated = 41, // the output cannot be made in its folder (reason in the log)
    kToolBadErrorNumber = 42,
};

// The 43 entries of the table, searched by code (their order carries no meaning).
extern const ToolMessage kToolMessages[43];

// "ERROR: " followed by the text of the code; a code above 41 or below 0 gives the text of
// 42, "Bad error number".
std::string GetInterfaceMessage(int code);

// Maps a timecode check result of TCmath::CheckTimecode (1-5) to its tool code (10, 9, 11,
// 12, 13); 0 stays 0.
int TimecodeCheckToToolCode(int check);

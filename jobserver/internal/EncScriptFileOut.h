// The replay script: a bash script with one line per started encode, so that the same encodes
// can be run again with the command-line encoder "KtlEncProcess" from the script's folder. The
// script is only written, never run by the server.
#pragma once

#include <pthread.h>

#include <cstdio>
#include <string>

class EncScriptFileOut {
  public:
    // Creates (or empties) the file and writes the header line. Throws the long -1 when the
    // file cannot be opened or the mutex cannot be set up.
    explicit EncScriptFileOut(const char* path);
    // Flushes and closes the file.
    ~EncScriptFileOut();
    EncScriptFileOut(const EncScriptFileOut&) = delete;
    EncScriptFileOut& operator=(const EncScriptFileOut&) = delete;

    // Writes the text and a line end as one whole line, and flushes it at once, so that the
    // script holds every started encode even when the server ends abnormally. 0, or -1 when
    // the file is not open or the write fails.
    int writeLine(const char* text);
    // writeLine("./KtlEncProcess " + command). The command comes from a client and the script
    // is run by bash: it is written only when bash would take it as words and nothing else
    // (see shellInert); -1 otherwise.
    int writeCmd(const std::string& command);
    // True when bash reads the command as plain words: outside double quotes only letters,
    // digits, spaces and _ . / : = + , - @ %; inside them nothing bash expands ($, `, \);
    // every quote closed; no line break.
    static bool shellInert(const std::string& command);

  private:
    FILE* file;
    std::string headerLine;
    std::string cmdPrefix;
    pthread_mutexattr_t mutexAttr;
    pthread_mutex_t mutex;
};

// The server's replay script: out = the script; 0 when one exists, 1 when not.
int getScriptFile(EncScriptFileOut*& out);
// Makes the script the server's replay script (null: none). The caller keeps ownership; the
// previous one is returned so that it can be destroyed.
EncScriptFileOut* setScriptFile(EncScriptFileOut* script);

/*
 * Keeps a bash script of encode commands, one command to a line. The current script object is
 * published through an atomic pointer, and each object guards its writes with a mutex of its own.
 * A command first has to pass the shellInert check, then gets the prefix and goes out through
 * writeLine.
 */
#include "jobserver/internal/EncScriptFileOut.h"
#include "jobserver/JobReport.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {
std::atomic<EncScriptFileOut*> pScriptFile{nullptr};
}

int getScriptFile(EncScriptFileOut*& out) {
    out = pScriptFile.load();
    return out ? 0 : 1;
}

// Hands the previous script back to the caller, which has to delete it; null leaves no script set.
EncScriptFileOut* setScriptFile(EncScriptFileOut* script) {
    return pScriptFile.exchange(script);
}

EncScriptFileOut::EncScriptFileOut(const char* path)
    : file(nullptr), headerLine("#!/bin/bash"), cmdPrefix("./KtlEncProcess ") {
    if (path == nullptr) throw -1L;
    file = fopen(path, "w");
    if (file == nullptr) throw -1L;
    if (pthread_mutexattr_init(&mutexAttr) != 0) {
        JobReport().SayErrno("script file pthread_mutexattr_init");
        fclose(file);
        JobFail(-1);
    }
    if (pthread_mutex_init(&mutex, &mutexAttr) != 0) {
        JobReport().SayErrno("script file pthread_mutex_init");
        pthread_mutexattr_destroy(&mutexAttr);
        fclose(file);
        JobFail(-1);
    }
    writeLine(headerLine.c_str());
}

EncScriptFileOut::~EncScriptFileOut() {
    if (file != nullptr) {
        fflush(file);
        fclose(file);
        file = nullptr;
    }
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&mutexAttr);
}

int EncScriptFileOut::writeLine(const char* text) {
    if (file == nullptr || text == nullptr) return -1;
    pthread_mutex_lock(&mutex);
    int rc = 0;
    // Flushed after each line, so that the lines written so far do not wait in the stdio buffer.
    if (fputs(text, file) < 0 || fputc('\n', file) == EOF || fflush(file) != 0) rc = -1;
    pthread_mutex_unlock(&mutex);
    return rc;
}

bool EncScriptFileOut::shellInert(const std::string& command) {
    bool quoted = false;
    for (const char c : command) {
        const unsigned char u = static_cast<unsigned char>(c);
        // strchr also matches the terminating zero, so without this test a zero byte outside
        // quotes would pass the list below.
        if (c == '\0') return false;
        if (c == '"') {
            quoted = !quoted;
        } else if (quoted) {
            // These keep a meaning inside double quotes, while ';' loses its own there: "a;b"
            // passes with its quotes and fails without them.
            if (c == '$' || c == '`' || c == '\\' || c == '\r' || c == '\n') return false;
        } else if (!std::isalnum(u) && std::strchr(" _./:=+,-@%", c) == nullptr) {
            return false;
        }
    }
    return !quoted;
}

int EncScriptFileOut::writeCmd(const std::string& command) {
    // One encode is one line of the script, and only the encode: a line break, a ';', a
    // substitution or an open quote would make the script run what a client sent as a command
    // of its own, so such a command is not written.
    if (!shellInert(command)) return -1;
    return writeLine((cmdPrefix + command).c_str());
}

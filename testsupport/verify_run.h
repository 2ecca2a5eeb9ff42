// Runs the verification program in-process on one file, as its command line would, and keeps
// what it printed on standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamverify/internal/StreamVerify.h"

struct VerifyRun {
    int status;      // the program's exit status
    std::string out; // standard output, banner included
};

// `streamverify <path> <options...>`.
inline VerifyRun RunStreamVerify(const std::string& path, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"streamverify", path};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    const int status = StreamVerifyMain(int(argv.size()), argv.data());
    return {status, testing::internal::GetCapturedStdout()};
}

// The file jobs as plain functions, run at once on the caller's thread.
//
// Each Run* builds its job (writing the job's trace record), runs Start and returns Start's
// code, with `message` set to the code's text (GetInterfaceMessage) or emptied on success.
// `runFlag`, when given, is the flag the job watches: clearing it from another thread cancels
// the job (it stops after the 1 MiB piece under way, removes its outputs and returns 32).
// trim, split and join are the same runs without message or flag.
#pragma once

#include <atomic>
#include <string>

int RunTrim(const std::string& input, const std::string& in, const std::string& out,
            const std::string& output, std::string& message, std::atomic<bool>* runFlag = nullptr);
int RunSplit(const std::string& input, const std::string& split, const std::string& output1,
             const std::string& output2, std::string& message, std::atomic<bool>* runFlag = nullptr);
int RunJoin(const std::string& output, const std::string& first, const std::string& second,
            std::string& message, std::atomic<bool>* runFlag = nullptr);

int trim(const std::string& input, const std::string& in, const std::string& out, const std::string& output);
int split(const std::string& input, const std::string& split, const std::string& output1,
          const std::string& output2);
int join(const std::string& output, const std::string& first, const std::string& second);

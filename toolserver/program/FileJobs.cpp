#include "toolserver/program/FileJobs.h"

namespace {

// The job kinds of the letters, as their failure texts name them.
const char* jobKind(char letter, size_t params) {
    switch (letter) {
    case 'A': return params >= 8 ? "list append" : "append";
    case 'J': return "join";
    case 'N': return "silence";
    case 'R': return "restripe";
    case 'S': return "split";
    case 'T': return "trim";
    default: return nullptr;
    }
}

std::string notBuilt(const char* kind) {
    return std::string("Error: the ") + kind + " job is not built in this server.";
}

}  // namespace

ToolJob* buildFileJob(char letter, const std::vector<std::string>& params, std::string& missing) {
    const char* kind = jobKind(letter, params.size());
    missing = kind != nullptr ? notBuilt(kind) : "Error: no job has the letter " + std::string(1, letter) + ".";
    return nullptr;
}

int queryRestripeMetadata(const std::string&, std::string&, std::string& missing) {
    missing = notBuilt("restripe");
    return -1;
}

// Runs a table generator kept in the repository and returns its standard output, and reads a
// committed file, so that a test can compare the two byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// Output of `python3 <repository>/<script>`; `status` gets the command's exit status.
inline std::string runGenerator(const std::string& script, int& status) {
    std::string command = "python3 ";
    command.append(KTL_SOURCE_DIR).append("/").append(script);
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    status = pclose(pipe);
    return output;
}

inline std::string readRepositoryFile(const std::string& path) {
    std::ifstream file(std::string(KTL_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The generator's output equals the committed file byte for byte.
inline void expectGeneratorReproduces(const std::string& script, const std::string& committed) {
    int status = 0;
    const std::string generated = runGenerator(script, status);
    ASSERT_EQ(status, 0) << script;
    EXPECT_EQ(generated, readRepositoryFile(committed)) << script;
}

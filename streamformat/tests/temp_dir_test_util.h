// A test fixture with a fresh folder under /tmp: files named through Path() are removed with the
// folder when the test ends; Bytes() reads a whole file back.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ktl_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        for (const auto& p : made)
            std::remove(p.c_str());
        rmdir(dir.c_str());
    }
    std::string Path(const std::string& name) {
        made.push_back(dir + "/" + name);
        return made.back();
    }
    static std::vector<unsigned char> Bytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
    }
    std::string dir;
    std::vector<std::string> made;
};

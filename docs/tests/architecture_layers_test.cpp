// The layer table and the public-header list of docs/architecture.md against the layer table of
// scripts/check_layers.py (LAYERS and APART), read when the test runs, so that a library given a
// layer, moved or added in the script fails the test until the page says the same.
//
// On the page: under "## Layers", a table row "| <layer> | <text> |" names its libraries in
// backticks (the row "apart" names the JNI libraries by their targets); under "## Public headers",
// a bullet "- `<library>`: ..." (or "- `<library>` (<note>): ...") lists that library's public headers in
// backticks. In the script: "LAYERS = {" up to its closing "}", each "<layer>: [" followed by quoted names,
// comments left out; "APART = [...]" the JNI libraries with their object libraries (<name>_obj).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text from the line starting with heading up to the next "## " heading.
std::string Section(const std::string& page, const std::string& heading) {
    const size_t at = page.find("\n" + heading + "\n");
    if (at == std::string::npos) return {};
    const size_t end = page.find("\n## ", at + 1);
    return page.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::vector<std::string> Matches(const std::string& text, const std::regex& re) {
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string WithoutComments(const std::string& text) {
    return std::regex_replace(text, std::regex("#[^\n]*"), "");
}

struct ScriptTable {
    std::map<std::string, std::set<std::string>> layers; // "1".."8", "apart"
    int testSupportLayer = 0;
};

ScriptTable ReadScript() {
    const std::string script = ReadText(fs::path(KTL_SOURCE_DIR) / "scripts/check_layers.py");
    ScriptTable t;
    const size_t from = script.find("\nLAYERS = {");
    const size_t to = script.find("\n}", from);
    if (from == std::string::npos || to == std::string::npos) return t;
    const std::string body = WithoutComments(script.substr(from, to - from));
    const std::regex key(R"((\d+):\s*\[([^\]]*)\])");
    const std::regex quoted("\"([^\"]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), key), end; it != end; ++it)
        for (const std::string& name : Matches((*it)[2], quoted))
            t.layers[(*it)[1]].insert(name);
    std::smatch m;
    const std::string rest = WithoutComments(script.substr(to));
    if (std::regex_search(rest, m, std::regex(R"(\nAPART = \[([^\]]*)\])")))
        for (const std::string& name : Matches(m[1], quoted))
            if (!name.ends_with("_obj")) t.layers["apart"].insert(name);
    if (std::regex_search(rest, m, std::regex(R"(\nTEST_SUPPORT_LAYER = (\d+))")))
        t.testSupportLayer = std::stoi(m[1]);
    return t;
}

const std::string& Page() {
    static const std::string page = ReadText(fs::path(KTL_SOURCE_DIR) / "docs/architecture.md");
    return page;
}

const std::regex kBackticked("`([^`]+)`");

TEST(ArchitecturePage, LayerTableNamesTheScriptsLibrariesLayerByLayer) {
    const ScriptTable script = ReadScript();
    ASSERT_GE(script.layers.size(), 8u) << "no layer table read from scripts/check_layers.py";
    ASSERT_FALSE(script.layers.at("apart").empty());
    std::map<std::string, std::set<std::string>> page;
    const std::string section = Section(Page(), "## Layers");
    const std::regex row(R"(\n\| *(\d+|apart) *\| *([^\n]*)\|)");
    for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it)
        for (const std::string& name : Matches((*it)[2], kBackticked))
            page[(*it)[1]].insert(name);
    EXPECT_EQ(page, script.layers);
}

TEST(ArchitecturePage, PublicHeaderListCoversEveryProductLibraryWithItsHeaders) {
    const ScriptTable script = ReadScript();
    ASSERT_GT(script.testSupportLayer, 0);
    // Every library of the product (the test helpers aside; a JVM copy shares its library's
    // headers) has its bullet; jni/ lists what both JNI libraries share.
    std::set<std::string> expected = {"jni/"};
    for (const auto& [layer, names] : script.layers)
        if (layer != std::to_string(script.testSupportLayer))
            for (const std::string& name : names)
                if (!name.ends_with("_jvm")) expected.insert(name);
    std::set<std::string> listed;
    const std::string section = Section(Page(), "## Public headers");
    const std::regex bullet(R"(\n- `([^`]+)`(?: \([^)]*\))?:((?:[^\n]|\n  )*))");
    for (std::sregex_iterator it(section.begin(), section.end(), bullet), end; it != end; ++it) {
        const std::string library = (*it)[1];
        listed.insert(library);
        // The headers named exist, are not internal, and are every header of their folder.
        std::set<std::string> headers, folders;
        for (const std::string& h : Matches((*it)[2], kBackticked)) {
            if (!h.ends_with(".h") || h.find('/') == std::string::npos) continue;
            EXPECT_TRUE(fs::is_regular_file(fs::path(KTL_SOURCE_DIR) / h)) << library << ": " << h;
            EXPECT_EQ(h.find("/internal/"), std::string::npos) << library << ": " << h;
            headers.insert(h);
            folders.insert(fs::path(h).parent_path().string());
        }
        for (const std::string& folder : folders) {
            for (const auto& entry : fs::directory_iterator(fs::path(KTL_SOURCE_DIR) / folder)) {
                if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
                EXPECT_TRUE(headers.contains(folder + "/" + entry.path().filename().string()))
                    << library << ": " << folder << "/" << entry.path().filename().string()
                    << " is not in the page's list";
            }
        }
    }
    EXPECT_EQ(listed, expected);
}

} // namespace

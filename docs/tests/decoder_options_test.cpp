// The option tables of docs/decoding.md against the code, both ways: the options the decoder's
// command-line parser knows (its option texts and single-dash letters, read from its source when
// the test runs), the options its usage text names and the options the page's "Decoder options"
// table documents are the same set; so are the options the verifier's parser knows and those of
// the page's streamverify table. Every form the page writes is accepted by the parser it
// belongs to.
//
// Options are compared by name: an option written with its value ("--SpkrOutN", "--SpkrOut=%d",
// "--AudioPresentIndexM/N", "--UpSampleRatennnnn", "-b16", "-lx", "-o<path>") is named by what
// comes before the value ("--SpkrOut", "--AudioPresentIndex", "--UpSampleRate", "-b", "-l", "-o").
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "decoder/engine/DecConfig.h"
#include "decoder/frontend/DecCmdLine.h"
#include "testsupport/DecReportCapture.h"

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The name of an option as written with or without its value.
std::string NameOf(std::string written) {
    if (written.size() >= 2 && written[1] != '-') return written.substr(0, 2);
    // Two values: "M/N", "N/M" or "n/m".
    const size_t slash = written.find('/');
    if (slash != std::string::npos && slash >= 1) written.resize(slash - 1);
    static const std::regex word(R"(^--[A-Za-z0-9]+)");
    std::smatch m;
    if (!std::regex_search(written, m, word)) return written;
    std::string n = m[0].str();
    while (!n.empty() && std::isdigit(static_cast<unsigned char>(n.back())))
        n.pop_back();
    for (const char* value : {"nnnnn", "N", "M"})
        if (n.size() > std::string(value).size() &&
            n.compare(n.size() - std::string(value).size(), std::string::npos, value) == 0) {
            n.resize(n.size() - std::string(value).size());
            break;
        }
    return n;
}

// The backticked options of the first cells of the tables in the page's section `heading`.
std::vector<std::string> PageOptions(const std::string& page, const std::string& heading) {
    std::vector<std::string> out;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) inside = line == "## " + heading;
        if (!inside || line.rfind("| `", 0) != 0) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        static const std::regex code("`(-[^`]+)`");
        for (std::sregex_iterator i(cell.begin(), cell.end(), code), end; i != end; ++i)
            out.push_back((*i)[1].str());
    }
    return out;
}

// The option texts a parser's source compares its arguments with ("--Name" literals), and with
// letters, the single-dash options of its switch ("case 'b':").
std::set<std::string> ParserOptions(const std::string& source, bool letters) {
    std::set<std::string> names;
    static const std::regex literal("\"(--[A-Za-z0-9]+)\"");
    for (std::sregex_iterator i(source.begin(), source.end(), literal), end; i != end; ++i)
        names.insert(NameOf((*i)[1].str()));
    static const std::regex letter("case '([a-z])':");
    for (std::sregex_iterator i(source.begin(), source.end(), letter), end; letters && i != end; ++i)
        names.insert("-" + (*i)[1].str());
    return names;
}

// The options the decoder's usage text names.
std::set<std::string> UsageOptions() {
    DecReportCapture usage;
    KTLDecDisplayCmdLine(false, usage);
    std::set<std::string> names;
    static const std::regex option(R"((?:^|[\s\[,])(--?[A-Za-z][A-Za-z0-9]*))");
    for (std::sregex_iterator i(usage.out.begin(), usage.out.end(), option), end; i != end; ++i)
        names.insert(NameOf((*i)[1].str()));
    return names;
}

// An argument of the form the page writes, with a value in place of its placeholder.
std::string Example(std::string written) {
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"<path>", "out"}, {"M/N", "0/1"}, {"N/M", "1/2"}, {"n/m", "1/2"}}) {
        const size_t at = written.find(from);
        if (at != std::string::npos) written.replace(at, from.size(), to);
    }
    if (!written.empty() && (written.back() == 'N' || written.back() == 'M')) written.back() = '1';
    return written;
}

std::set<std::string> Names(const std::vector<std::string>& written) {
    std::set<std::string> names;
    for (const std::string& w : written)
        names.insert(NameOf(w));
    return names;
}

} // namespace

TEST(DecoderOptionsPage, DecoderTableUsageAndParserNameTheSameOptions) {
    const std::vector<std::string> documented =
        PageOptions(ReadText(KTL_SOURCE_DIR "/docs/decoding.md"), "Decoder options");
    ASSERT_FALSE(documented.empty());
    const std::set<std::string> page = Names(documented);
    const std::set<std::string> parser =
        ParserOptions(ReadText(KTL_SOURCE_DIR "/decoder/frontend/DecCmdLine.cpp"), true);
    const std::set<std::string> usage = UsageOptions();
    EXPECT_GE(parser.size(), 25u);
    EXPECT_EQ(page, parser) << "docs/decoding.md (Decoder options) against DecCmdLine.cpp's parser";
    EXPECT_EQ(usage, parser) << "the usage text against the parser";
    for (const std::string& w : documented) {
        CKTLDecConfig c;
        DecReportCapture quiet;
        bool accepted = false;
        try {
            accepted = KTLDecParseCmdLine(Example(w).c_str(), &c);
        } catch (const char*) {
        }
        EXPECT_TRUE(accepted) << w << " as " << Example(w);
    }
}

TEST(DecoderOptionsPage, VerifierTableAndParserNameTheSameOptions) {
    const std::vector<std::string> documented =
        PageOptions(ReadText(KTL_SOURCE_DIR "/docs/decoding.md"), "streamverify");
    const std::set<std::string> parser =
        ParserOptions(ReadText(KTL_SOURCE_DIR "/streamverify/StreamVerify.cpp"), false);
    EXPECT_EQ(parser.size(), 8u);
    EXPECT_EQ(Names(documented), parser)
        << "docs/decoding.md (streamverify) against StreamVerify.cpp's parser";
}

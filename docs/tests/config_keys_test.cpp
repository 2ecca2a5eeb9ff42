// The keys of docs/configuration.md against the keys the two configuration scanners accept,
// both ways. The scanners' keys are read from their flex sources when the test runs, so a key
// added to or removed from a scanner, or a literal value added or removed, fails the test until
// the page says the same.
//
// What counts as a key: a rule whose pattern starts with literal words ("ES_PHASE_SHIFT",
// "TIMECODE{BL}RATE", "BEGIN{BL}LOSSY"); the words joined by blanks are the key. The part after
// {EQ} is its value: literal when every alternative is plain text once definitions are expanded
// ("DRC_PROFILE_FILM_LIGHT", "29.97 DROP"), free otherwise ("{DIGITS}"). END lines close blocks
// and are not keys. A key belongs to the block whose BEGIN line enters its scanner state (states
// entered from a block's own rules belong to that block); BEGIN lines, and the items every state
// of a file accepts, belong to the file's top level.
//
// On the page: under "## Configuration file keys" and "## Coefficient file keys", a heading
// "### `BEGIN X ...`" starts block X and any other heading returns to the top level; a table
// row whose first cell is one backticked key documents it, its second cell naming the values in
// backticks (none for a key without a value).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct KeyValues {
    std::set<std::string> literals;
    bool free = false;  // accepts values that are not literal texts
    bool value = false; // takes a value at all
};

// file|block|key → values
using KeyTable = std::map<std::string, KeyValues>;

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Splits at '|' outside parentheses.
std::vector<std::string> Alternatives(const std::string& s) {
    std::vector<std::string> out(1);
    int depth = 0;
    for (char c : s) {
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == '|' && depth == 0)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

std::string StripParens(std::string s) {
    while (s.size() >= 2 && s.front() == '(' && s.back() == ')')
        s = s.substr(1, s.size() - 2);
    return s;
}

// The literal texts a value pattern stands for; false when it stands for more than texts.
bool LiteralValues(const std::string& pattern, const std::map<std::string, std::string>& defs,
                   std::set<std::string>& out) {
    std::string p = StripParens(pattern);
    static const std::regex one_def(R"(^\{([A-Za-z_]+)\}$)");
    std::smatch m;
    if (std::regex_match(p, m, one_def) && defs.count(m[1].str()) != 0) p = StripParens(defs.at(m[1].str()));
    static const std::regex plain(R"(^[A-Za-z0-9_./ -]+$)");
    for (std::string alt : Alternatives(p)) {
        alt = Replace(Replace(Replace(StripParens(alt), "{BL}", " "), "\\.", "."), "\\/", "/");
        if (!std::regex_match(alt, plain)) return false;
        out.insert(alt);
    }
    return true;
}

// Reads the keys of one flex scanner source.
KeyTable ScannerKeys(const std::string& file, const std::string& source) {
    const std::vector<std::string> lines = Lines(source);
    std::map<std::string, std::string> defs;
    size_t at = 0;
    for (bool code = false; at < lines.size() && lines[at] != "%%"; ++at) {
        const std::string& l = lines[at];
        if (l == "%{") code = true;
        if (l == "%}") code = false;
        static const std::regex def(R"(^([A-Za-z_][A-Za-z0-9_]*)[ \t]+(\S+)$)");
        std::smatch m;
        if (!code && std::regex_match(l, m, def)) defs[m[1].str()] = m[2].str();
    }
    struct Rule {
        std::vector<std::string> states;
        std::string key, value, action;
        bool hasValue = false;
    };
    std::vector<Rule> rules;
    std::vector<std::string> group;
    for (++at; at < lines.size() && lines[at] != "%%"; ++at) {
        const std::string& l = lines[at];
        static const std::regex open(R"(^<([A-Za-z_,]+)>\{\s*$)");
        std::smatch m;
        if (std::regex_match(l, m, open)) {
            group.clear();
            std::istringstream names(m[1].str());
            for (std::string n; std::getline(names, n, ',');)
                group.push_back(n);
            continue;
        }
        if (l.empty() || l[0] == ' ' || l[0] == '\t') {
            if (!rules.empty()) rules.back().action += l + "\n";
            continue;
        }
        if (l[0] == '}') {
            group.clear();
            continue;
        }
        const std::string pattern = l.substr(0, l.find_first_of(" \t"));
        Rule r{group, "", "", l.substr(pattern.size()) + "\n"};
        const size_t eq = pattern.find("{EQ}");
        std::string head = eq == std::string::npos ? pattern : pattern.substr(0, eq);
        if (eq != std::string::npos) {
            r.value = pattern.substr(eq + 4);
            r.hasValue = true;
        }
        static const std::regex word(R"(^([A-Za-z0-9_]+)(?=\{|$))");
        while (std::regex_search(head, m, word)) {
            r.key += (r.key.empty() ? "" : " ") + m[1].str();
            head = head.substr(m[0].length());
            if (head.rfind("{BL}", 0) != 0) break;
            head = head.substr(4);
        }
        // What follows the words without {EQ} ("{BL}{NAME}" of a block or channel name) is a free
        // value; a bare line end is none.
        if (eq == std::string::npos && !Replace(Replace(head, "{OB}", ""), "{EOL}", "").empty()) {
            r.value = head;
            r.hasValue = true;
        }
        rules.push_back(r);
    }
    // The block of each state: the word of the BEGIN line that enters it, or the block of the
    // state whose rule enters it.
    static const std::regex enters(R"(BEGIN\(([A-Za-z_]+)\))");
    std::map<std::string, std::string> block;
    for (const Rule& r : rules) {
        std::smatch m;
        if (r.key.rfind("BEGIN ", 0) == 0 && std::regex_search(r.action, m, enters))
            block[m[1].str()] = r.key.substr(6, r.key.find(' ', 6) - 6);
    }
    for (bool more = true; more;) {
        more = false;
        for (const Rule& r : rules) {
            std::smatch m;
            if (r.key.rfind("BEGIN ", 0) == 0 || r.key.rfind("END ", 0) == 0 || r.states.size() != 1)
                continue;
            if (!std::regex_search(r.action, m, enters)) continue;
            const std::string target = m[1].str();
            if (target == "INITIAL" || block.count(target) != 0 || block.count(r.states[0]) == 0) continue;
            block[target] = block[r.states[0]];
            more = true;
        }
    }
    KeyTable keys;
    for (const Rule& r : rules) {
        if (r.key.empty() || r.key.rfind("END ", 0) == 0 || r.key == "END") continue;
        bool top = r.key.rfind("BEGIN ", 0) == 0;
        for (const std::string& s : r.states)
            top = top || s == "INITIAL";
        std::string where = top ? "" : (block.count(r.states.at(0)) ? block[r.states[0]] : "?" + r.states[0]);
        KeyValues& kv = keys[file + "|" + where + "|" + r.key];
        if (!r.hasValue) continue;
        kv.value = true;
        if (!LiteralValues(r.value, defs, kv.literals)) kv.free = true;
    }
    return keys;
}

// Reads the documented keys of the page.
KeyTable PageKeys(const std::string& page) {
    KeyTable keys;
    std::string file, where;
    static const std::regex h2(R"(^## (.*)$)"), h3(R"(^### (.*)$)"), block(R"(^`BEGIN ([A-Z0-9_]+)[^`]*`)"),
        row(R"(^\|\s*`([^`]+)`\s*\|([^|]*)\|)"), tick(R"(`([^`]+)`)");
    for (const std::string& l : Lines(page)) {
        std::smatch m;
        if (std::regex_match(l, m, h2)) {
            file = m[1] == "Configuration file keys" ? "cfg" : m[1] == "Coefficient file keys" ? "coeff" : "";
            where.clear();
        } else if (std::regex_match(l, m, h3)) {
            const std::string text = m[1].str();
            where = std::regex_search(text, m, block) ? m[1].str() : "";
        } else if (!file.empty() && std::regex_search(l, m, row)) {
            const std::string key = m[1].str();
            const std::string cell = m[2].str();
            KeyValues& kv = keys[file + "|" + (key.rfind("BEGIN ", 0) == 0 ? "" : where) + "|" + key];
            for (auto t = std::sregex_iterator(cell.begin(), cell.end(), tick); t != std::sregex_iterator();
                 ++t)
                kv.literals.insert((*t)[1].str());
        }
    }
    return keys;
}

// The entry of a key; an empty one, and a failure, when the table lacks it.
KeyValues Lookup(const KeyTable& keys, const std::string& key) {
    auto at = keys.find(key);
    if (at != keys.end()) return at->second;
    ADD_FAILURE() << "no key " << key;
    return {};
}

KeyTable AllScannerKeys() {
    KeyTable keys = ScannerKeys("cfg", ReadText(KTL_SOURCE_DIR "/encoder/cfgScanner.ll"));
    const KeyTable coeff = ScannerKeys("coeff", ReadText(KTL_SOURCE_DIR "/encoder/dynScanner.ll"));
    keys.insert(coeff.begin(), coeff.end());
    return keys;
}

TEST(ConfigKeys, ScannerSourcesGiveTheKnownKeys) {
    // Hand-picked keys of each kind, read off the scanner sources: the reading of the sources must
    // find them where they are, or the coverage checks below would compare nothing.
    const KeyTable keys = AllScannerKeys();
    ASSERT_GT(keys.size(), 60u);
    const std::vector<std::string> expected = {
        "cfg||BEGIN CHSETOBJ",           "cfg||BEGIN LOSSY",     "cfg||BEGIN FILEINFO",
        "cfg|CHSETOBJ|BITWIDTH",         "cfg|LOSSY|BITRATE",    "cfg|LBR|BITRATE",
        "cfg|PACKAGE|TIMECODE RATE",     "cfg|MATRIX|INPUT",     "cfg|MATRIX|INF",
        "cfg|PACKAGE|1TO1_MIXING_ASSET", "coeff||TIMECODE_RATE", "coeff||EXIT",
        "coeff|TRANSITION|FRAME"};
    for (const std::string& k : expected)
        EXPECT_EQ(keys.count(k), 1u) << k;
    EXPECT_EQ(Lookup(keys, "cfg|PACKAGE|MEDIA_TYPE").literals,
              (std::set<std::string>{"CD", "DVDVideo", "DVDVideo/CD", "HD-DVD/BD", "HD-DVD", "BD",
                                     "KTLHD_INTERNAL_TEST", "BROADCAST"}));
    EXPECT_FALSE(Lookup(keys, "cfg|PACKAGE|MEDIA_TYPE").free);
    EXPECT_TRUE(Lookup(keys, "cfg|PACKAGE|TIMECODE RATE").literals.count("29.97 DROP"));
    EXPECT_TRUE(Lookup(keys, "coeff||TIMECODE_CLOCK").literals.count("352800"));
    EXPECT_TRUE(Lookup(keys, "cfg|LOSSY|BITRATE").free);
    EXPECT_FALSE(Lookup(keys, "cfg|LOSSY|ES_PHASE_SHIFT").value);
    for (const auto& [key, kv] : keys)
        EXPECT_EQ(key.find("|?"), std::string::npos) << key << " lies in a state no BEGIN line enters";
}

TEST(ConfigKeys, EveryScannerKeyIsDocumented) {
    const KeyTable page = PageKeys(ReadText(KTL_SOURCE_DIR "/docs/configuration.md"));
    for (const auto& [key, kv] : AllScannerKeys()) {
        auto doc = page.find(key);
        if (doc == page.end()) {
            ADD_FAILURE() << "the scanner accepts " << key
                          << " (file|block|key); docs/configuration.md has no row";
            continue;
        }
        for (const std::string& v : kv.literals)
            EXPECT_EQ(doc->second.literals.count(v), 1u) << key << ": value " << v << " is not documented";
    }
}

TEST(ConfigKeys, EveryDocumentedKeyIsAccepted) {
    const KeyTable scanner = AllScannerKeys();
    const KeyTable page = PageKeys(ReadText(KTL_SOURCE_DIR "/docs/configuration.md"));
    ASSERT_GT(page.size(), 60u);
    for (const auto& [key, doc] : page) {
        auto s = scanner.find(key);
        if (s == scanner.end()) {
            ADD_FAILURE() << "docs/configuration.md documents " << key
                          << " (file|block|key); no scanner accepts it";
            continue;
        }
        if (!s->second.value) {
            EXPECT_TRUE(doc.literals.empty()) << key << " takes no value";
        }
        if (s->second.free) continue;
        for (const std::string& v : doc.literals)
            EXPECT_EQ(s->second.literals.count(v), 1u)
                << key << ": the scanner does not accept the value " << v;
    }
}

} // namespace

// The pages' worked examples as the tests read them: fenced blocks of a page found by their
// info string, the lines of a session transcript, and the comparison of a reply with its line.
//
// A block opens with a line of three back quotes followed by its info string ("transcript
// encserver") and closes with a line of three back quotes. In a transcript line, "{…}" stands
// for any text (also none) and "{dir}" for the test's own folder, which holds the session's
// input files; trailing blanks are not compared.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace docstest {

// A fenced block: its info string, the page line its opening fence stands on (from 1) and the
// lines between the fences.
struct Block {
    std::string info;
    int line = 0;
    std::vector<std::string> lines;
};

// A fresh folder made from a template ending in "XXXXXX", removed with everything in it; path
// is empty when it could not be made.
struct Folder {
    explicit Folder(std::string pattern) {
        if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Folder() {
        std::error_code ec; // a folder that cannot be removed is left behind
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    std::string path;
};

// The text of a page of docs/; empty when it cannot be read.
inline std::string readPage(const std::string& name) {
    std::ifstream in(std::string(KTL_SOURCE_DIR) + "/docs/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every fenced block of the text, in order.
inline std::vector<Block> fencedBlocks(const std::string& text) {
    std::vector<Block> blocks;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    bool open = false;
    while (std::getline(in, line)) {
        ++number;
        const bool fence = line.rfind("```", 0) == 0;
        if (open && fence)
            open = false;
        else if (open)
            blocks.back().lines.push_back(line);
        else if (fence) {
            blocks.push_back(Block{line.substr(3), number, {}});
            open = true;
        }
    }
    return blocks;
}

// The blocks of the text whose info string is exactly this one.
inline std::vector<Block> blocksOf(const std::string& text, const std::string& info) {
    std::vector<Block> found;
    for (Block& b : fencedBlocks(text))
        if (b.info == info) found.push_back(std::move(b));
    return found;
}

// The configuration files of a page: blocks "cfg name=<file>", as (file name, text) pairs.
inline std::vector<std::pair<std::string, std::string>> configFiles(const std::string& text) {
    const std::string head = "cfg name=";
    std::vector<std::pair<std::string, std::string>> files;
    for (const Block& b : fencedBlocks(text)) {
        if (b.info.rfind(head, 0) != 0) continue;
        std::string body;
        for (const std::string& l : b.lines)
            body += l + "\n";
        files.emplace_back(b.info.substr(head.size()), body);
    }
    return files;
}

// The text without its trailing blanks.
inline std::string trimEnd(std::string s) {
    const size_t last = s.find_last_not_of(' ');
    s.erase(last == std::string::npos ? 0 : last + 1);
    return s;
}

// The line with every "{dir}" replaced by the folder.
inline std::string withFolder(std::string line, const std::string& dir) {
    const std::string mark = "{dir}";
    for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at + dir.size()))
        line.replace(at, mark.size(), dir);
    return line;
}

// Whether the reply matches the expected line, "{…}" standing for any text.
inline bool matches(const std::string& expected, const std::string& reply) {
    const std::string any = "{…}", want = trimEnd(expected), got = trimEnd(reply);
    std::vector<std::string> pieces;
    for (size_t from = 0;;) {
        const size_t at = want.find(any, from);
        pieces.push_back(want.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + any.size();
    }
    if (pieces.size() == 1) return got == want;
    if (got.compare(0, pieces.front().size(), pieces.front()) != 0) return false;
    size_t pos = pieces.front().size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        const size_t at = got.find(pieces[i], pos);
        if (at == std::string::npos) return false;
        pos = at + pieces[i].size();
    }
    const std::string& last = pieces.back();
    return got.size() >= pos + last.size() && got.compare(got.size() - last.size(), last.size(), last) == 0;
}

// The line's direction mark (the text before its first blank) and the rest.
inline std::pair<std::string, std::string> splitMark(const std::string& line) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) return {line, ""};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

// The connections of a session as a transcript uses them: each sending mark ("c>") with the
// function that sends a payload, each receiving mark ("e<") with the one that waits for the
// next frame (nothing when none comes).
struct Session {
    std::map<std::string, std::function<bool(const std::string&)>> senders;
    std::map<std::string, std::function<std::optional<std::string>()>> receivers;
};

// Replays a transcript: a line of a sending mark sends its text; a line of a receiving mark
// expects the next frame to match its text; the receiving mark with "*" after it takes any
// number of frames that match (none included). Blank lines are skipped.
inline void replay(const Block& block, const std::string& dir, Session& session) {
    std::map<std::string, std::optional<std::string>> ahead; // a frame read past a "*" line
    auto next = [&](const std::string& mark) {
        std::optional<std::string> f;
        f.swap(ahead[mark]);
        return f ? f : session.receivers.at(mark)();
    };
    for (size_t i = 0; i < block.lines.size(); ++i) {
        const std::string line = withFolder(block.lines[i], dir);
        if (line.empty()) continue;
        const auto [mark, text] = splitMark(line);
        SCOPED_TRACE("page line " + std::to_string(block.line + 1 + int(i)) + ": " + block.lines[i]);
        const bool many = !mark.empty() && mark.back() == '*';
        const std::string base = many ? mark.substr(0, mark.size() - 1) : mark;
        if (!many && session.senders.count(mark)) {
            ASSERT_TRUE(session.senders[mark](text)) << "not sent";
        } else if (session.receivers.count(base)) {
            std::optional<std::string> got = next(base);
            ASSERT_TRUE(got) << "no frame for " << base;
            if (many) {
                while (got && matches(text, *got))
                    got = next(base);
                ASSERT_TRUE(got) << "no frame after the " << mark << " line";
                ahead[base] = got;
            } else {
                EXPECT_TRUE(matches(text, *got)) << "got: " << *got;
            }
        } else {
            FAIL() << "unknown line mark " << mark;
        }
    }
    for (const auto& [mark, frame] : ahead)
        EXPECT_FALSE(frame) << "frame not in the transcript on " << mark << ": " << *frame;
}

// Runs session(block, folder, page) for every block of the page with this info string (at least
// `least` of them), each in a fresh folder made from the template.
inline void
forEachTranscript(const std::string& pageName, const std::string& info, size_t least,
                  const std::string& folderTemplate,
                  const std::function<void(const Block&, const std::string&, const std::string&)>& session) {
    const std::string page = readPage(pageName);
    ASSERT_FALSE(page.empty()) << pageName;
    const std::vector<Block> blocks = blocksOf(page, info);
    ASSERT_GE(blocks.size(), least) << info;
    for (const Block& block : blocks) {
        SCOPED_TRACE("transcript at page line " + std::to_string(block.line));
        Folder dir(folderTemplate);
        ASSERT_FALSE(dir.path.empty());
        session(block, dir.path, page);
    }
}

} // namespace docstest

/*
 * Checks the file helpers against real files in a temporary folder made for each test. The tests
 * build entries with plain system calls, run one helper, and compare the result with an
 * independent look at the folder, so a helper is not checked by itself. Deletion is tried on names
 * a shell would misread, listing on one entry of every kind including a reader that hides the
 * types, and path comparison on several spellings of one file. The folder and its contents go when
 * the test's TempDir leaves scope.
 */
#include "serverlib/FileUtil.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A fresh folder under the system's temporary folder, removed with its contents afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/ktl_fileutil_XXXXXX";
        const char* made = mkdtemp(pattern);
        // Without a folder the tests would work on paths directly under the root, so construction
        // stops here.
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() { removeTree(path_); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Deletes depth first, as rmdir takes only empty folders. Errors are ignored: this is cleanup,
    // and a path already gone simply returns.
    static void removeTree(const std::string& p) {
        struct stat st;
        // lstat looks at a link itself, so a link to a folder is unlinked below and its target is
        // not walked into.
        if (lstat(p.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(p.c_str())) {
                // Names are collected and the folder closed before anything is deleted, so the
                // deletions cannot disturb the reading and no descriptor stays open during
                // recursion.
                std::vector<std::string> children;
                while (struct dirent* e = readdir(d)) {
                    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                        children.push_back(p + "/" + e->d_name);
                }
                closedir(d);
                for (const std::string& c : children)
                    removeTree(c);
            }
            rmdir(p.c_str());
        } else {
            unlink(p.c_str());
        }
    }

  private:
    std::string path_;
};

void touch(const std::string& path) {
    std::ofstream out(path);
    out << "x";
}

// Uses lstat, so a link counts as present even if its target is gone; the deletion tests need to
// see the link itself.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Includes dot files and folders, leaving out only "." and "..". A set makes comparison
// independent of the order in which the folder yields its entries.
std::set<std::string> listing(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Names a shell would split, expand or read as options.
const char* const kAwkwardNames[] = {
    "with blank.wav", "two  blanks", "quote\"d.wav",   "it's.wav",      "-rf", "-", "--help",
    "-f x",           "a;b",         "$(touch pwned)", "`touch pwned`", "*",   "?", "x > y",
    "back\\slash",    "new\nline",
};
// Files a wrong deletion would hit.
const char* const kBystanders[] = {"with", "blank.wav", "two", "blanks", "a",
                                   "b",    "x",         "y",   "pwned",  "keep.wav"};

// Each awkward name is deleted in turn and the whole folder compared after every step, so both a
// file left behind and an extra one removed show up at once. For example, "a;b" split by a shell
// would hit the bystanders "a" and "b", and "*" would hit everything.
TEST(FileUtil, FdeleteRemovesExactlyTheNamedFile) {
    TempDir dir;
    std::set<std::string> expected;
    for (const char* n : kAwkwardNames) {
        touch(dir / n);
        expected.insert(n);
    }
    for (const char* n : kBystanders) {
        touch(dir / n);
        expected.insert(n);
    }
    // Confirms that every odd name could be created, so that later differences come from the
    // deletion alone.
    ASSERT_EQ(listing(dir.path()), expected);
    for (const char* n : kAwkwardNames) {
        EXPECT_EQ(FileUtil::fdelete((dir / n).c_str()), 0) << n;
        expected.erase(n);
        EXPECT_EQ(listing(dir.path()), expected) << "after deleting \"" << n << '"';
    }
}

// A relative name that starts with '-' is a file name, not an option.
TEST(FileUtil, FdeleteRelativeNameWithLeadingDash) {
    TempDir dir;
    char previous[4096];
    // The working folder belongs to the whole process, so it is remembered here and put back
    // below.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    touch("-rf");
    touch("keep");
    // A folder with content shows whether "-rf" was taken as an option for a recursive delete.
    mkdir("sub", 0777);
    touch("sub/inner");
    const int deleted = FileUtil::fdelete("-rf");
    const std::set<std::string> left = listing(".");
    const bool innerLeft = exists("sub/inner");
    // Results are kept in locals and the working folder is restored before they are checked, so a
    // failed expectation cannot leave the process inside a folder about to be removed.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(left, (std::set<std::string>{"keep", "sub"}));
    EXPECT_TRUE(innerLeft);
}

// Covers the refusals: a missing file, a folder with content, an empty path and null all give
// non-zero, and the folder's content survives.
TEST(FileUtil, FdeleteFailures) {
    TempDir dir;
    EXPECT_NE(FileUtil::fdelete((dir / "missing.wav").c_str()), 0);
    mkdir((dir / "folder").c_str(), 0777);
    touch(dir / "folder/inside");
    EXPECT_NE(FileUtil::fdelete((dir / "folder").c_str()), 0);
    EXPECT_TRUE(exists(dir / "folder/inside"));
    EXPECT_NE(FileUtil::fdelete(""), 0);
    EXPECT_NE(FileUtil::fdelete(nullptr), 0);
    // A symbolic link is removed, not its target.
    touch(dir / "target");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(FileUtil::fdelete((dir / "link").c_str()), 0);
    EXPECT_TRUE(exists(dir / "target"));
    EXPECT_FALSE(exists(dir / "link"));
}

TEST(FileUtil, FileExists) {
    TempDir dir;
    touch(dir / "a b.wav");
    EXPECT_TRUE(FileUtil::fileExists((dir / "a b.wav").c_str()));
    // A folder counts as existing too, as the helper only asks whether stat succeeds.
    EXPECT_TRUE(FileUtil::fileExists(dir.path().c_str()));
    EXPECT_FALSE(FileUtil::fileExists((dir / "missing").c_str()));
    EXPECT_FALSE(FileUtil::fileExists(nullptr));
}

// Populates a folder with one entry of every kind the listing must tell apart.
void populate(const TempDir& dir) {
    touch(dir / "a.wav");
    touch(dir / "b.aif");
    touch(dir / ".DS_Store");
    touch(dir / ".hidden.wav");
    mkdir((dir / "sub").c_str(), 0777);
    mkdir((dir / ".subhidden").c_str(), 0777);
    // Two links, one to a file and one to a folder: both must be listed, because the link itself
    // is judged and not its target.
    ASSERT_EQ(symlink((dir / "a.wav").c_str(), (dir / "link.wav").c_str()), 0);
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    // An ASSERT in a helper returns from the helper only; the calling test goes on with a partly
    // filled folder.
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir / "sock";
    // sun_path is a small fixed array; the strict comparison leaves room for the terminator that
    // strcpy writes.
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing the descriptor does not remove the name made by bind, so the socket entry stays in
    // the folder.
    close(s);
}

// Regular files, symbolic links (to anything) and pipes are listed; folders and sockets are not.
const std::vector<std::string> kListed = {"a.wav", "b.aif", "link.wav", "linkdir", "pipe"};

TEST(FileUtil, ListDirFilesSkipsDotFilesAndFolders) {
    TempDir dir;
    populate(dir);
    // A name already in the vector shows that the helper appends and does not clear.
    std::vector<std::string> names = {"already there"};
    EXPECT_EQ(FileUtil::listDirFiles(dir.path(), names), 0);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "already there");
    names.erase(names.begin());
    // The folder's order is not fixed, so the names are sorted to match kListed, which is written
    // in sorted order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kListed);
}

// Reads the unchanged folder a second time and keeps the expected names in the order met; the
// helper's unsorted output must equal that sequence.
TEST(FileUtil, ListDirFilesKeepsFolderOrder) {
    TempDir dir;
    populate(dir);
    std::vector<std::string> names;
    EXPECT_EQ(FileUtil::listDirFiles(dir.path(), names), 0);
    std::vector<std::string> order;
    DIR* d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (std::find(kListed.begin(), kListed.end(), n) != kListed.end()) order.push_back(n);
    }
    closedir(d);
    EXPECT_EQ(names, order);
}

// A file system that does not report entry types: every entry comes back as DT_UNKNOWN.
int g_unknownEntries = 0;
// Has the signature of ReadDirFn. The type is overwritten in the entry readdir returned, so the
// helper sees DT_UNKNOWN and has to use its fstatat path.
struct dirent* readdirWithoutTypes(DIR* d) {
    struct dirent* e = readdir(d);
    if (e != nullptr) {
        e->d_type = DT_UNKNOWN;
        ++g_unknownEntries;
    }
    return e;
}

TEST(FileUtil, ListDirFilesWithUnknownEntryTypes) {
    TempDir dir;
    populate(dir);
    // The counter is global, so it starts from zero for this test.
    g_unknownEntries = 0;
    std::vector<std::string> names;
    EXPECT_EQ(FileUtil::listDirFiles(dir.path(), names, &readdirWithoutTypes), 0);
    // Proves that the substitute reader was really used for every entry; otherwise the right list
    // could come from the ordinary types.
    EXPECT_EQ(g_unknownEntries, 12); // ten entries plus "." and ".."
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, kListed);
}

TEST(FileUtil, ListDirFilesOnly) {
    TempDir dir;
    touch(dir / "a.wav");
    touch(dir / ".DS_Store");
    mkdir((dir / "sub").c_str(), 0777);
    std::vector<std::string> names;
    EXPECT_EQ(FileUtil::listDirFiles(dir.path(), names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"a.wav"});
}

// A missing path and a plain file both make opendir fail, giving 3, and the names passed in stay
// as they were.
TEST(FileUtil, ListDirFilesUnopenableFolder) {
    TempDir dir;
    touch(dir / "file");
    std::vector<std::string> names = {"untouched"};
    EXPECT_EQ(FileUtil::listDirFiles(dir / "missing", names), 3);
    EXPECT_EQ(FileUtil::listDirFiles(dir / "file", names), 3);
    EXPECT_EQ(names, std::vector<std::string>{"untouched"});
}

TEST(FileUtil, CreateDirPath) {
    TempDir dir;
    const std::string base = dir / "x";
    mkdir(base.c_str(), 0777);
    EXPECT_EQ(FileUtil::createDirPath(base, {"a", "b"}), 0);
    struct stat st;
    ASSERT_EQ(stat((base + "/a/b").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Repeating the call succeeds, since folders that exist are accepted.
    EXPECT_EQ(FileUtil::createDirPath(base, {"a", "b"}), 0);
    // Slashes at the end of the base or of a part are not doubled, and "c d/" is still one folder
    // with a blank in its name.
    EXPECT_EQ(FileUtil::createDirPath(base + "/", {"a", "c d/", "e"}), 0);
    EXPECT_TRUE(exists(base + "/a/c d/e"));
    // With no parts there is nothing to create, so the result is 0.
    EXPECT_EQ(FileUtil::createDirPath(base, {}), 0);
    // A part that exists as a file, or a missing base, fails.
    touch(base + "/plain");
    EXPECT_EQ(FileUtil::createDirPath(base, {"plain"}), 1);
    // Stops at "plain", which is a file, without trying "below".
    EXPECT_EQ(FileUtil::createDirPath(base, {"plain", "below"}), 1);
    // The base itself is not created: mkdir of "nowhere/deeper/a" fails because its parents are
    // missing.
    EXPECT_EQ(FileUtil::createDirPath(dir / "nowhere/deeper", {"a"}), 1);
    EXPECT_FALSE(exists(dir / "nowhere"));
    EXPECT_THROW(FileUtil::createDirPath("", {"a"}), std::invalid_argument);
}

// Outputs that two jobs would both write, however they are spelt, are one file; a file that
// does not exist yet is one file when its folder is the same.
TEST(FileUtil, SameFileSeesThroughSpellingsAndLinks) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    touch(dir / "made.ktlhd");
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "alias").c_str()), 0);
    // A hard link has another name but the same inode, so only the inode comparison can match it
    // with made.ktlhd.
    ASSERT_EQ(link((dir / "made.ktlhd").c_str(), (dir / "hard.ktlhd").c_str()), 0);
    // mix.ktlhd is never created, so its matches rest on equal text or on one shared folder, while
    // made.ktlhd exists and is matched by inode. The paths under "none" and "other" differ because
    // neither folder exists to be compared.
    const struct {
        std::string a, b;
        bool same;
    } cases[] = {
        {dir / "mix.ktlhd", dir / "mix.ktlhd", true},
        {dir / "mix.ktlhd", dir.path() + "/./mix.ktlhd", true},
        {dir / "mix.ktlhd", dir.path() + "//mix.ktlhd", true},
        {dir / "mix.ktlhd", dir / "sub/../mix.ktlhd", true},
        {dir / "sub/mix.ktlhd", dir / "alias/mix.ktlhd", true},
        {dir / "made.ktlhd", dir / "hard.ktlhd", true},
        {dir / "made.ktlhd", dir / "alias/../made.ktlhd", true},
        {dir / "mix.ktlhd", dir / "sub/mix.ktlhd", false},
        {dir / "mix.ktlhd", dir / "mix.cpt", false},
        {dir / "none/mix.ktlhd", dir / "other/mix.ktlhd", false},
        {dir / "mix.ktlhd", "", false},
        {"", "", false},
    };
    // Each pair is tried both ways round, as the answer must not depend on the order of the
    // arguments.
    for (const auto& c : cases) {
        EXPECT_EQ(FileUtil::sameFile(c.a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(FileUtil::sameFile(c.b, c.a), c.same) << c.b << " / " << c.a;
    }
}

} // namespace

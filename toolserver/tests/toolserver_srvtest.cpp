// The toolserver program over real sockets on port 4442: a fresh server per test, requests
// grouped per connection. Expected texts come from the protocol's own reply forms; file
// answers from the tool library's functions, which have tests of their own; peak-bit-rate
// figures from the encoder's own log and -p report of the same encode.
#include "testsupport/ProtocolClient.h"
#include "testsupport/ServerProcess.h"
#include "toolserver/internal/AppendJobs.h"
#include "toolserver/internal/FileTools.h"
#include "toolserver/internal/JoinJob.h"
#include "toolserver/internal/SilenceJob.h"
#include "toolserver/internal/KTLHDio.h"
#include "toolserver/internal/ToolErrors.h"
#include "toolserver/tests/job_checker.h"
#include "toolserver/tests/job_test_util.h"
#include "toolserver/tests/sparse_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
using ktltest::FrameConnection;
using ktltest::ServerProcess;
namespace fs = std::filesystem;

namespace {

constexpr uint16_t kPort = 4442;
const std::string kEncodes = KTL_TOOL_ENCODES;
const auto kWait = 60s;

std::string request(const std::string& letter, const std::vector<std::string>& params) {
    std::string text = "T " + letter;
    for (const auto& p : params)
        text += " \"" + p + "\"";
    return text;
}

struct Server {
    ServerProcess proc;
    void start(const std::vector<std::string>& args = {}, const std::string& program = KTL_TOOLSERVER) {
        ASSERT_TRUE(proc.start(program, args));
        ASSERT_TRUE(proc.waitForOutput("listening on 127.0.0.1 port 4442", kWait)) << proc.output();
    }
    void connect(FrameConnection& c) {
        ASSERT_TRUE(c.connect(kPort));
        ASSERT_TRUE(c.sendRaw(""));
    }
    // Two connections, both accepted.
    void connectTwo(FrameConnection& first, FrameConnection& second) {
        connect(first);
        connect(second);
        ASSERT_TRUE(proc.waitForOutput("client connected.\n", kWait, 2));
    }
};

// A fresh server with one connection to it.
class ToolServerSession : public ::testing::Test {
  protected:
    void SetUp() override {
        s.start();
        s.connect(c);
    }
    // Sends one job request and returns its three replies (start, completion, end).
    std::vector<std::string> runJob(const std::string& letter, const std::vector<std::string>& params) {
        EXPECT_TRUE(c.sendRaw(ktltest::frame(request(letter, params))));
        return c.readFrames(3, kWait);
    }
    Server s;
    FrameConnection c;
};

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A copy of an encode in a fresh folder.
fs::path copyEncode(const std::string& name, const std::string& as) {
    fs::path dir = fs::temp_directory_path() / ("toolsrv_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path to = dir / as;
    fs::copy_file(kEncodes + "/" + name + ".ktlhd", to, fs::copy_options::overwrite_existing);
    return to;
}

// Overwrites bytes of a chunk's payload in a file (positions from the chunk walk).
void patchChunk(const fs::path& file, const std::string& id, uint64_t offset,
                const std::vector<uint8_t>& bytes, bool clearBits = false) {
    uint64_t pos = 0;
    {
        KTLHDio io;
        ASSERT_EQ(io.Open(file.string()), 0);
        bool found = false;
        for (const auto& c : io.Chunks())
            if (std::string(c.chunkId, 8) == id && !found) {
                pos = c.chunkDataPos + offset;
                found = true;
            }
        ASSERT_TRUE(found) << id;
    }
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    for (size_t i = 0; i < bytes.size(); ++i) {
        f.seekg(std::streamoff(pos + i));
        const int old = f.get();
        const uint8_t v = clearBits ? uint8_t(old & ~bytes[i]) : bytes[i];
        f.seekp(std::streamoff(pos + i));
        f.put(char(v));
    }
}

TEST(ToolServer, BannerFramingAndSilentRequests) {
    Server s;
    s.start();
    const std::string out = s.proc.output();
    EXPECT_EQ(out.rfind("****** KTL Tool Framework 260.21 ", 0), 0u) << out;
    EXPECT_NE(out.find(" ******\n"), std::string::npos);
    FrameConnection c;
    s.connect(c);
    ASSERT_TRUE(s.proc.waitForOutput("client connected.\n", kWait));
    // 'Z' with no job, an unknown letter, a payload that is neither E nor T, then a query: the
    // first reply is the query's, and it goes out as "0003Z E".
    const std::string missing = "\"/nonexistent/a.ktlhd\"";
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T Z") + ktltest::frame("T Q " + missing) +
                          ktltest::frame("X junk") + ktltest::frame("T C " + missing)));
    auto f = c.readFrameBytes(kWait);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, "0003Z E");
    // Two frames in one receive; length digits split; a payload in three pieces.
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T C " + missing) + ktltest::frame("T C " + missing)));
    EXPECT_EQ(c.readFrames(2, kWait), (std::vector<std::string>{"Z E", "Z E"}));
    const std::string p = "T C " + missing;
    const std::string whole = ktltest::frame(p);
    ASSERT_TRUE(c.sendRaw(whole.substr(0, 2)));
    ASSERT_TRUE(c.sendRaw(whole.substr(2, 4)));
    ASSERT_TRUE(c.sendRaw(whole.substr(6, 5)));
    ASSERT_TRUE(c.sendRaw(whole.substr(11)));
    EXPECT_EQ(c.readFrame(kWait), "Z E");
    // A job command: its start reply is 5 bytes, "0005T T S".
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("T", {"a.ktlhd"}))));
    f = c.readFrameBytes(kWait);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, "0005T T S");
    EXPECT_EQ(c.readFrames(2, kWait),
              (std::vector<std::string>{"T T C 1 Error: missing parameters.", "T T E"}));
    // 'E' then 'T' in one receive: the T is still answered, then the connection ends without
    // "client disconnected." and the server ends.
    ASSERT_TRUE(c.sendRaw(ktltest::frame("E") + ktltest::frame("T C " + missing)));
    EXPECT_EQ(c.readFrame(kWait), "Z E");
    EXPECT_TRUE(c.waitClosed(kWait));
    auto st = s.proc.waitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    EXPECT_EQ(s.proc.count("client disconnected."), 0u);
}

TEST(ToolServer, PeerCloseEndsTheServer) {
    Server s;
    s.start();
    {
        FrameConnection c;
        s.connect(c);
        ASSERT_TRUE(s.proc.waitForOutput("client connected.\n", kWait));
    }
    EXPECT_TRUE(s.proc.waitForOutput("client disconnected.\n", kWait));
    auto st = s.proc.waitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST(ToolServer, PortHeldFailsToStart) {
    const int sd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sd, 0);
    const int on = 1;
    setsockopt(sd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)); // past an earlier test's TIME_WAIT
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(sd, 1), 0);
    ServerProcess p;
    ASSERT_TRUE(p.start(KTL_TOOLSERVER));
    auto st = p.waitExit(kWait);
    close(sd);
    ASSERT_TRUE(st);
    EXPECT_NE(p.output().find("Error: 3 - socket server failed to start\n"), std::string::npos) << p.output();
}

TEST(ToolServer, ListensOnTheAddressGiven) {
    Server s;
    ASSERT_TRUE(s.proc.start(KTL_TOOLSERVER, {"-l127.0.0.2"}));
    ASSERT_TRUE(s.proc.waitForOutput("listening on 127.0.0.2 port 4442", kWait)) << s.proc.output();
    FrameConnection c;
    ASSERT_TRUE(c.connect(kPort, kWait, "127.0.0.2"));
    c.close();
    EXPECT_TRUE(s.proc.waitExit(kWait));
    ServerProcess bad;
    ASSERT_TRUE(bad.start(KTL_TOOLSERVER, {"-lnot-an-address"}));
    auto st = bad.waitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
}

// Two connections each assemble their own frames: halves of one request on the first do not
// mix with a whole request on the second.
TEST(ToolServer, ConnectionsHaveTheirOwnBuffers) {
    Server s;
    s.start();
    FrameConnection first, second;
    s.connectTwo(first, second);
    const std::string a = ktltest::frame("T C \"/nonexistent/first.ktlhd\"");
    ASSERT_TRUE(first.sendRaw(a.substr(0, 9)));
    ASSERT_TRUE(second.sendRaw(ktltest::frame("T E \"/nonexistent/second.ktlhd\"")));
    EXPECT_EQ(second.readFrame(kWait), "Z E");
    ASSERT_TRUE(first.sendRaw(a.substr(9)));
    EXPECT_EQ(first.readFrame(kWait), "Z E");
}

// A length that cannot make a frame ends that connection; another connection is still served.
TEST(ToolServer, BadLengthsEndThatConnectionOnly) {
    for (const std::string bad : {"0000", "-001", "2300", "9999", "ab12"}) {
        SCOPED_TRACE(bad);
        Server s;
        s.start();
        FrameConnection first, second;
        s.connectTwo(first, second);
        ASSERT_TRUE(first.sendRaw(bad + "T C \"x.ktlhd\""));
        EXPECT_TRUE(first.waitClosed(kWait));
        ASSERT_TRUE(second.sendRaw(ktltest::frame("T C \"/nonexistent/b.ktlhd\"")));
        EXPECT_EQ(second.readFrame(kWait), "Z E");
        second.close();
        EXPECT_TRUE(s.proc.waitExit(kWait));
    }
}

// A job command with too few parameters closes with "C 1" and its text, then E.
TEST_F(ToolServerSession, JobCommandsWithShortParameters) {
    const std::string f = kEncodes + "/grid51.ktlhd";
    struct Case {
        std::string letter;
        std::vector<std::string> params;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"S", {f, "01:00:01:00", "/tmp/o1.ktlhd"}, "Error: missing parameters."},
        {"A", {"/tmp/o.ktlhd", f, "a", "b", f, "c"}, "Error: missing parameters."},
        {"P", {f}, "Error: missing parameters."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.letter + " " + std::to_string(k.params.size()));
        ASSERT_TRUE(c.sendRaw(ktltest::frame(request(k.letter, k.params))));
        EXPECT_EQ(c.readFrames(3, kWait),
                  (std::vector<std::string>{"T " + k.letter + " S", "T " + k.letter + " C 1 " + k.text,
                                            "T " + k.letter + " E"}));
    }
    // F on a file that does not open; K for P or R fits at once; K with too few parameters and
    // E with too few answer their error forms.
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("F", {"/nonexistent/a.ktlhd"}))));
    EXPECT_EQ(c.readFrame(kWait), "T F X \"Could not open file!\"");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T K P \"" + f + "\" \"/tmp/r.txt\"")));
    EXPECT_EQ(c.readFrame(kWait), "T K P E 1");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T K T \"" + f + "\" \"01:00:00:00\"")));
    EXPECT_EQ(c.readFrame(kWait), "T K T X Error: missing parameters.");
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("E", {f, "00:00:01:00"}))));
    EXPECT_EQ(c.readFrame(kWait), "Z E Error: missing parameters.");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T I"))); // no parameters: nothing
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("C", {"/nonexistent/a.ktlhd"}))));
    EXPECT_EQ(c.readFrame(kWait), "Z E");
}

TEST_F(ToolServerSession, QueriesAnswerFromTheFile) {
    const std::string f = kEncodes + "/grid51.ktlhd";
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("C", {f}))));
    EXPECT_EQ(c.readFrame(kWait), "Z " + GetTimecodeRange(f, false));
    // The three seconds of the encode, one and two seconds of silence, a new start at 01:00.
    std::string end;
    ASSERT_EQ(GetSilenceRangeTime2(f, "00:00:01:00", "00:00:02:00", "01:00:00:00", end), 0);
    EXPECT_EQ(end.substr(0, 11), "01:00:06:00");
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("E", {f, "00:00:01:00", "00:00:02:00", "01:00:00:00"}))));
    EXPECT_EQ(c.readFrame(kWait), "Z D 01:00:06:00");
    std::string unused;
    const int code = GetSilenceRangeTime2(f, "1:00", "00:00:02:00", "01:00:00:00", unused);
    ASSERT_NE(code, 0);
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("E", {f, "1:00", "00:00:02:00", "01:00:00:00"}))));
    EXPECT_EQ(c.readFrame(kWait), "Z E " + GetInterfaceMessage(code));
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("I", {f}))));
    const std::string report = GetProperties(f);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(c.readFrame(kWait), "I File Information for " + f + ":\n\n" + report);
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("I", {"/nonexistent/a.ktlhd"}))));
    EXPECT_EQ(c.readFrame(kWait),
              "I File Information for /nonexistent/a.ktlhd:\n\n" + GetInterfaceMessage(3));
}

// An I reply counts at most 9999 bytes: a report that makes it exactly that long goes whole, one
// byte longer is replaced. The reports come from containers whose file information text is
// sized for it.
TEST_F(ToolServerSession, FileInformationReplyUpToItsLimit) {
    tooltest::TempDir dir;
    auto replyBytes = [&](const std::string& path) {
        return ("I File Information for " + path + ":\n\n" + GetProperties(path)).size();
    };
    // Names of one length, so that only the text sizes the replies.
    const std::string probe =
        tooltest::LosslessFile(dir, "fill0.ktlhd", tooltest::FieldModel(), std::string(100, 'x'));
    const size_t fill = 100 + (9999 - replyBytes(probe));
    const std::string whole =
        tooltest::LosslessFile(dir, "fill1.ktlhd", tooltest::FieldModel(), std::string(fill, 'x'));
    const std::string over =
        tooltest::LosslessFile(dir, "fill2.ktlhd", tooltest::FieldModel(), std::string(fill + 1, 'x'));
    ASSERT_EQ(replyBytes(whole), 9999u);
    ASSERT_EQ(replyBytes(over), 10000u);
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("I", {whole}))));
    auto f = c.readFrameBytes(kWait);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, "9999I File Information for " + whole + ":\n\n" + GetProperties(whole));
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("I", {over}))));
    EXPECT_EQ(c.readFrame(kWait), "I File Information for " + over + ":\n\nSTRING BUFFER EXCEEDED\n");
}

// Z while a trim copies: the cancel reply, the end reply, and no output nor temporary file. The
// input holds 4 GiB of stream data between its first two frames, so the copy is still under way
// when the cancel, read right after the job has been handed to its thread, arrives.
TEST_F(ToolServerSession, CancelDuringATrim) {
    tooltest::TempDir dir;
    const std::string sparse = dir.File("sparse.ktlhd");
    tooltest::SparseCopy info;
    ASSERT_TRUE(tooltest::MakeSparseCopy(kEncodes + "/grid51.ktlhd", sparse, (uint64_t{1} << 32) + 64, info));
    const std::string out = dir.File("cut.ktlhd");
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("T", {sparse, "01:00:00:00", "01:00:03:00", out}))));
    EXPECT_EQ(c.readFrame(kWait), "T T S");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T Z")));
    EXPECT_EQ(c.readFrames(2, kWait),
              (std::vector<std::string>{"T T C 1 ERROR: Operation canceled", "T T E"}));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"sparse.ktlhd"});
}

// The trace records the program appends to "DebugIF.txt" in its working directory: one per
// file job it builds, for a job run, a space check (the silence job in its own parameter
// order) and the F query's restripe job; none for the peak-bit-rate job. The space check of a
// range outside the file answers with the tool text.
TEST(ToolServer, TraceRecordsAndTheSpaceCheckRefusal) {
    tooltest::TempDir dir;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    Server s;
    s.start();
    fs::current_path(cwd);
    FrameConnection c;
    s.connect(c);
    const std::string f = kEncodes + "/overA.ktlhd";
    const std::string cut = dir.File("cut.ktlhd"), sil = dir.File("sil.ktlhd");
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("T", {f, "01:00:01:00", "01:00:02:00", cut}))));
    EXPECT_EQ(c.readFrames(3, kWait), (std::vector<std::string>{"T T S", "T T C 0", "T T E"}));
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T K N \"" + sil + "\" \"" + f +
                                         "\" \"00:00:01:00\" \"00:00:02:00\" \"01:00:00:00\"")));
    // Our lossless encodes carry no core substream, which the silence job needs.
    EXPECT_EQ(c.readFrame(kWait), "T K N X " + GetInterfaceMessage(35));
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("F", {f}))));
    EXPECT_EQ(c.readFrame(kWait), "T F E 01:00:00:00 25 ");
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("P", {f, dir.File("r.txt")}))));
    std::string r;
    while (r != "T P E") {
        auto got = c.readFrame(kWait);
        ASSERT_TRUE(got);
        r = *got;
    }
    ASSERT_TRUE(
        c.sendRaw(ktltest::frame("T K T \"" + f + "\" \"00:59:00:00\" \"01:00:01:00\" \"" + cut + "\"")));
    EXPECT_EQ(c.readFrame(kWait), "T K T X ERROR: Timecode is out of file range");
    const std::string trace = "TRIM " + f + " 01:00:01:00 01:00:02:00 " + cut + " \n GENSIL " + f +
                              " 00:00:01:00 00:00:02:00 " + sil + " 01:00:00:00 \n RESTRIPE " + f +
                              "   \n TRIM " + f + " 00:59:00:00 01:00:01:00 " + cut + " \n ";
    EXPECT_EQ(readText(dir.File("DebugIF.txt")), trace);
}

// A run journals each temporary output in its working directory; the next run, once it holds
// the port, removes those still there (as a run killed mid-job leaves them) and only those: a
// listed name not of the temporary form, and a temporary-looking file it never listed, stay.
TEST(ToolServer, StaleTemporariesOfAnEarlierRunAreRemovedAtStart) {
    tooltest::TempDir dir;
    const fs::path cwd = fs::current_path();
    const std::string cut = dir.File("cut.ktlhd");
    std::string temp;
    {
        fs::current_path(dir.path());
        Server s;
        s.start();
        fs::current_path(cwd);
        FrameConnection c;
        s.connect(c);
        ASSERT_TRUE(c.sendRaw(
            ktltest::frame(request("T", {kEncodes + "/overA.ktlhd", "01:00:01:00", "01:00:02:00", cut}))));
        EXPECT_EQ(c.readFrames(3, kWait), (std::vector<std::string>{"T T S", "T T C 0", "T T E"}));
        std::istringstream journal(readText(dir.File(".toolserver-temporaries")));
        ASSERT_TRUE(std::getline(journal, temp));
        EXPECT_EQ(temp.rfind(dir.File(".cut.ktlhd."), 0), 0u) << temp;
        EXPECT_FALSE(fs::exists(temp));
    }
    // What a kill before the rename leaves, beside files that are not the program's own.
    const std::vector<uint8_t> bytes = {1, 2, 3};
    tooltest::WriteBytes(temp, bytes);
    tooltest::WriteBytes(dir.File("keep.ktlhd"), bytes);
    tooltest::WriteBytes(dir.File(".other.ktlhd.Ab12Cd.ktlhd"), bytes);
    std::ofstream(dir.File(".toolserver-temporaries"), std::ios::app) << dir.File("keep.ktlhd") << "\n";
    fs::current_path(dir.path());
    Server s;
    s.start();
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(fs::exists(dir.File("keep.ktlhd")));
    EXPECT_TRUE(fs::exists(dir.File(".other.ktlhd.Ab12Cd.ktlhd")));
    EXPECT_TRUE(fs::exists(cut));
    EXPECT_NE(s.proc.output().find("1 stale temporary output file(s) removed\n"), std::string::npos)
        << s.proc.output();
    EXPECT_EQ(readText(dir.File(".toolserver-temporaries")), "");
}

// The space check through a build whose free-space query reports a full volume: each job kind
// that writes a file answers that its output does not fit. Join, append (both forms) and silence
// check copies of the overlapping encodes whose header announces the core substream they need;
// their parameters arrive in the wire order of their own requests (silence: output first).
TEST(ToolServer, SpaceCheckOfAFullVolume) {
    Server s;
    s.start({}, KTL_TOOLSERVER_LOWSPACE);
    FrameConnection c;
    s.connect(c);
    tooltest::TempDir dir;
    const std::string f = kEncodes + "/overA.ktlhd", out = dir.File("o.ktlhd"), out2 = dir.File("p.ktlhd");
    const std::string a = dir.File("a.ktlhd"), b = dir.File("b.ktlhd");
    jobtest::CopyWithCoreFlag(f, a, true);
    jobtest::CopyWithCoreFlag(kEncodes + "/overB.ktlhd", b, true);
    const struct {
        std::string payload, reply;
    } cases[] = {
        {"T K T \"" + f + "\" \"01:00:01:00\" \"01:00:02:00\" \"" + out + "\"", "T K T E 0"},
        {"T K S \"" + f + "\" \"01:00:07:00\" \"" + out + "\" \"" + out2 + "\"", "T K S E 0"},
        {"T K P \"" + f + "\" \"" + out + "\"", "T K P E 1"}, // no output to check
        {request("K J", {out, a, b}), "T K J E 0"},
        {request("K A", {out, a, "01:00:02:00", "01:00:05:03", b, "01:00:21:07", "01:00:24:11"}),
         "T K A E 0"},
        {request("K A", {out, a, "01:00:01:00", "01:00:02:00", b, "01:00:15:00", "01:00:16:05", a,
                         "01:00:07:10", "01:00:08:00"}),
         "T K A E 0"},
        {request("K N", {out, a, "00:00:01:00", "00:00:02:00", "02:00:00:00"}), "T K N E 0"},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(c.sendRaw(ktltest::frame(k.payload)));
        EXPECT_EQ(c.readFrame(kWait), k.reply);
    }
    EXPECT_FALSE(fs::exists(out));
}

// The encoder's rates in the file's "EXTSS_MD" chunk: average and peak, kbps.
std::pair<int, int> headerRates(const std::string& file) {
    KTLHDio io;
    if (io.Open(file) != 0 || io.Locate("EXTSS_MD", 0) == nullptr) return {-1, -1};
    const int avg = int(io.ExtractBits(24));
    return {avg, int(io.ExtractBits(24))};
}

// Sends P and collects its replies up to the end reply.
std::vector<std::string> runPBR(FrameConnection& c, const std::string& file, const std::string& report) {
    std::vector<std::string> replies;
    if (!c.sendRaw(ktltest::frame(request("P", {file, report})))) return replies;
    for (;;) {
        auto r = c.readFrame(kWait);
        if (!r) break;
        replies.push_back(*r);
        if (*r == "T P E") break;
    }
    return replies;
}

// The encoder's own figures of grid51: "Avg ..."/"Peak ..." lines of its log, and its -p report.
int figureOf(const std::string& log, const std::string& label) {
    const size_t p = log.rfind(label);
    if (p == std::string::npos) return -1;
    return std::stoi(log.substr(p + label.size()));
}

TEST_F(ToolServerSession, PeakBitRateMatchesTheEncodersFigures) {
    const std::string f = kEncodes + "/grid51.ktlhd";
    const fs::path report = copyEncode("grid51", "grid51.ktlhd").parent_path() / "grid51.pbr.txt";
    fs::remove(report);
    const std::vector<std::string> replies = runPBR(c, f, report.string());
    ASSERT_GE(replies.size(), 7u);
    EXPECT_EQ(replies[0], "T P S");
    EXPECT_EQ(replies[1], "T P M Pre-processing encoded file");
    size_t i = 2;
    int last = 0;
    while (replies[i].find(" percent complete") != std::string::npos) {
        const int pc = std::stoi(replies[i].substr(6));
        EXPECT_EQ(pc % 10, 0);
        EXPECT_GT(pc, last);
        last = pc;
        ++i;
    }
    EXPECT_EQ(replies[i++], "T P M Pre-processing complete");
    const std::string log = readText(kEncodes + "/grid51.ktlhd_log.txt");
    ASSERT_FALSE(log.empty());
    const int avg = figureOf(log, "Avg  Bitrate CBR core + VBR Lossless ext (kbps): ");
    const int peak = figureOf(log, "Peak Bitrate CBR core + VBR Lossless ext (kbps): ");
    ASSERT_GT(avg, 0);
    ASSERT_GE(peak, avg);
    EXPECT_EQ(headerRates(f), std::make_pair(avg, peak));
    EXPECT_EQ(replies[i++], "T P M Avg  Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(avg));
    EXPECT_EQ(replies[i++],
              "T P M Peak Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(peak));
    while (replies[i].rfind("T P M PBR max from  ", 0) == 0) {
        EXPECT_NE(replies[i].find("  to  "), std::string::npos);
        ++i;
    }
    EXPECT_EQ(replies[i++], "T P C 0");
    EXPECT_EQ(replies[i++], "T P E");
    EXPECT_EQ(i, replies.size());

    // The report equals the encoder's -p report second by second over the stream (the
    // encoder's report counts from its own start); no line of ours reads 0.
    std::ifstream a(report), b(kEncodes + "/grid51.ktlpbr");
    std::string head1, head2, ours, theirs;
    ASSERT_TRUE(std::getline(a, head1));
    ASSERT_TRUE(std::getline(b, head2));
    EXPECT_EQ(head1, "25");
    EXPECT_EQ(head1, head2);
    const std::vector<std::string> seconds = {"01:00:00:00", "01:00:01:00", "01:00:02:00", "01:00:03:00"};
    for (const std::string& tc : seconds) {
        ASSERT_TRUE(std::getline(a, ours));
        ASSERT_TRUE(std::getline(b, theirs));
        EXPECT_EQ(ours.substr(0, 12), tc + ",");
        EXPECT_EQ(ours.substr(12), theirs.substr(12)) << ours << " / " << theirs;
        EXPECT_NE(ours.substr(12), "0");
    }
    EXPECT_FALSE(std::getline(a, ours)) << ours;
}

// The stereo 44.1 kHz encode at 29.97 DROP from 00:59:59;28: the rates of its header, the
// drop-frame labels, one line per second of its three, none reading 0.
TEST_F(ToolServerSession, PeakBitRateOfTheStereoDropFrameEncode) {
    const std::string f = kEncodes + "/drop44.ktlhd";
    const fs::path report = copyEncode("drop44", "d.ktlhd").parent_path() / "drop44.pbr.txt";
    const std::vector<std::string> replies = runPBR(c, f, report.string());
    const auto [avg, peak] = headerRates(f);
    ASSERT_GT(avg, 0);
    auto has = [&](const std::string& r) {
        return std::find(replies.begin(), replies.end(), r) != replies.end();
    };
    EXPECT_TRUE(has("T P M Avg  Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(avg)));
    EXPECT_TRUE(has("T P M Peak Bitrate CBR core + VBR Lossless ext (kbps):  " + std::to_string(peak)));
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies[replies.size() - 2], "T P C 0");
    std::ifstream in(report);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "29.97 DROP");
    EXPECT_EQ(lines[1].substr(0, 12), "00:59:59;28,");
    EXPECT_EQ(lines[2].substr(0, 12), "01:00:00;00,");
    EXPECT_EQ(lines[3].substr(0, 12), "01:00:01;00,");
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i][8], ';') << lines[i];
        EXPECT_NE(lines[i].substr(12), "0") << lines[i];
        EXPECT_LE(std::stoi(lines[i].substr(12)), peak) << lines[i];
    }
    fs::remove_all(report.parent_path());
}

TEST(ToolServer, PeakBitRateFailures) {
    Server s;
    s.start();
    FrameConnection c, other;
    s.connect(c);
    s.connect(other);
    const fs::path lossy = copyEncode("grid51", "lossy.ktlhd");
    patchChunk(lossy, "AUPR-HDR", 2, {0x04}, true); // the lossless bit of the mask's low byte
    const fs::path norate = copyEncode("grid51", "norate.ktlhd");
    patchChunk(norate, "TIMECODE", 4, {0x00});
    const fs::path dir = lossy.parent_path();
    auto failure = [&](const std::vector<std::string>& params, const std::string& text) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(c.sendRaw(ktltest::frame(request("P", params))));
        std::vector<std::string> got;
        for (;;) {
            auto r = c.readFrame(kWait);
            ASSERT_TRUE(r);
            if (r->rfind("T P M ", 0) == 0) continue;
            got.push_back(*r);
            if (*r == "T P E") break;
        }
        EXPECT_EQ(got, (std::vector<std::string>{"T P S", "T P C 1 " + text, "T P E"}));
    };
    // A report that exists already stays as it was after a failure.
    const fs::path kept = dir / "kept.txt";
    std::ofstream(kept) << "earlier report\n";
    failure({lossy.string(), kept.string()}, "Error: PBR analysis cannot be performed on lossy encodes.");
    failure({norate.string(), kept.string()}, "Error: unable to perform PBR analysis.");
    EXPECT_EQ(readText(kept), "earlier report\n");
    failure({norate.string(), (dir / "nofolder" / "r.txt").string()}, "Error: unable to open PBR data file.");
    const std::string before = readText(norate);
    failure({norate.string(), norate.string()}, "Error: unable to open PBR data file.");
    EXPECT_EQ(readText(norate), before);
    failure({(dir / "absent.ktlhd").string(), kept.string()}, "Error: unable to open file header object.");
    size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir))
        left += e.path().filename().string().rfind("kept.txt.", 0) == 0;
    EXPECT_EQ(left, 0u);

    // A second job while one runs is refused, the running one untouched.
    const fs::path r1 = dir / "r1.txt";
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("P", {(kEncodes + "/grid51.ktlhd"), r1.string()}))));
    EXPECT_EQ(c.readFrame(kWait), "T P S");
    EXPECT_EQ(c.readFrame(kWait), "T P M Pre-processing encoded file");
    ASSERT_TRUE(other.sendRaw(
        ktltest::frame(request("P", {(kEncodes + "/grid51.ktlhd"), (dir / "r2.txt").string()}))));
    EXPECT_EQ(other.readFrames(3, kWait),
              (std::vector<std::string>{"T P S", "T P C 1 Error: another job is running.", "T P E"}));
    std::string r;
    while (r != "T P E") {
        auto got = c.readFrame(kWait);
        ASSERT_TRUE(got);
        if (got->rfind("T P C", 0) == 0) {
            EXPECT_EQ(*got, "T P C 0");
        }
        r = *got;
    }
    EXPECT_TRUE(fs::exists(r1));
    EXPECT_FALSE(fs::exists(dir / "r2.txt"));
    fs::remove_all(dir);
}

// The lossy-only core encode has no lossless presentation: P refuses it before it creates
// its report.
TEST_F(ToolServerSession, PeakBitRateRefusesALossyCoreEncode) {
    tooltest::TempDir dir;
    const std::string report = dir.File("core.txt");
    const std::vector<std::string> replies = runPBR(c, kEncodes + "/core51.ktlhd", report);
    EXPECT_EQ(replies,
              (std::vector<std::string>{
                  "T P S", "T P C 1 Error: PBR analysis cannot be performed on lossy encodes.", "T P E"}));
    EXPECT_FALSE(fs::exists(report));
}

// Z while the job reports its figures: the per-second loop stops after its first line, the job
// fails with the cancel text and leaves no partial report.
TEST_F(ToolServerSession, CancelInTheReportLoopFailsWithoutAReport) {
    const fs::path dir = copyEncode("grid51", "g.ktlhd").parent_path();
    const fs::path report = dir / "cut.txt";
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("P", {kEncodes + "/grid51.ktlhd", report.string()}))));
    std::vector<std::string> after;
    for (;;) {
        auto raw = c.readFrameBytes(kWait);
        ASSERT_TRUE(raw);
        const std::optional<std::string> r = raw->substr(4);
        if (r->rfind("T P M Avg", 0) == 0) {
            ASSERT_TRUE(c.sendRaw(ktltest::frame("T Z"))); // the job pauses a second after each figure
            continue;
        }
        if (r->rfind("T P M ", 0) == 0 || *r == "T P S") continue;
        after.push_back(*r);
        if (*r == "T P E") break;
    }
    EXPECT_EQ(after, (std::vector<std::string>{"T P C 1 Error: processing cancelled.", "T P E"}));
    for (const std::string& name : jobtest::Names(dir.string()))
        EXPECT_EQ(name.rfind("cut.txt", 0), std::string::npos) << name;
    fs::remove_all(dir);
}

// Z while the job reads the frames (or in the pause after them): the pre-processing still
// closes, the job fails with the cancel text and its report is removed; a report that was there
// before stays as it was.
TEST_F(ToolServerSession, CancelInPreProcessingRemovesTheReport) {
    tooltest::TempDir dir;
    const std::string report = dir.File("r.txt");
    std::ofstream(report) << "earlier report\n";
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("P", {kEncodes + "/grid51.ktlhd", report}))));
    EXPECT_EQ(c.readFrame(kWait), "T P S");
    EXPECT_EQ(c.readFrame(kWait), "T P M Pre-processing encoded file");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T Z")));
    std::vector<std::string> after;
    for (;;) {
        auto r = c.readFrame(kWait);
        ASSERT_TRUE(r);
        if (r->find(" percent complete") != std::string::npos) continue;
        after.push_back(*r);
        if (*r == "T P E") break;
    }
    EXPECT_EQ(after, (std::vector<std::string>{"T P M Pre-processing complete",
                                               "T P C 1 Error: processing cancelled.", "T P E"}));
    EXPECT_EQ(readText(report), "earlier report\n");
    EXPECT_EQ(jobtest::Names(dir.path()), std::vector<std::string>{"r.txt"});
}

// The process ends after its running job: the connection ends while P runs.
TEST_F(ToolServerSession, ProcessEndsAfterTheRunningJob) {
    const fs::path dir = copyEncode("grid51", "g.ktlhd").parent_path();
    ASSERT_TRUE(
        c.sendRaw(ktltest::frame(request("P", {kEncodes + "/grid51.ktlhd", (dir / "r.txt").string()}))));
    EXPECT_EQ(c.readFrame(kWait), "T P S");
    EXPECT_EQ(c.readFrame(kWait), "T P M Pre-processing encoded file");
    c.close();
    ASSERT_TRUE(s.proc.waitForOutput("client disconnected.\n", kWait));
    auto st = s.proc.waitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    fs::remove_all(dir);
}

// One client cannot end another's job or session: while the owner's P runs, a second client's
// cancel reaches nothing (its next request is still answered), its malformed frame closes its
// own connection only, and a third client still connects, is answered and closes. The owner's
// job then completes with its report, and the server ends when its last connection ends.
TEST(ToolServer, AnotherClientCannotEndAUsersJob) {
    Server s;
    s.start();
    FrameConnection owner, other;
    s.connectTwo(owner, other);
    tooltest::TempDir dir;
    const std::string report = dir.File("r.txt");
    ASSERT_TRUE(owner.sendRaw(ktltest::frame(request("P", {kEncodes + "/grid51.ktlhd", report}))));
    EXPECT_EQ(owner.readFrame(kWait), "T P S");
    EXPECT_EQ(owner.readFrame(kWait), "T P M Pre-processing encoded file");
    const std::string missing = "\"/nonexistent/a.ktlhd\"";
    ASSERT_TRUE(other.sendRaw(ktltest::frame("T Z") + ktltest::frame("T C " + missing)));
    EXPECT_EQ(other.readFrame(kWait), "Z E");
    ASSERT_TRUE(other.sendRaw("0000T C \"x.ktlhd\""));
    EXPECT_TRUE(other.waitClosed(kWait));
    {
        FrameConnection third;
        s.connect(third);
        ASSERT_TRUE(third.sendRaw(ktltest::frame("T C " + missing)));
        EXPECT_EQ(third.readFrame(kWait), "Z E");
    }
    ASSERT_TRUE(s.proc.waitForOutput("client disconnected.\n", kWait));
    std::vector<std::string> after;
    for (;;) {
        auto raw = owner.readFrameBytes(kWait);
        ASSERT_TRUE(raw);
        const std::string r = raw->substr(4);
        if (r.rfind("T P M ", 0) == 0) continue;
        if (r == "T P C 0") {
            EXPECT_EQ(*raw, "0007T P C 0"); // a 7-character reply, 11 bytes
        }
        after.push_back(r);
        if (r == "T P E") break;
    }
    EXPECT_EQ(after, (std::vector<std::string>{"T P C 0", "T P E"}));
    EXPECT_EQ(readText(report).substr(0, 3), "25\n");
    // The owner is still served, and its end, the last, ends the server.
    ASSERT_TRUE(owner.sendRaw(ktltest::frame("T C " + missing)));
    EXPECT_EQ(owner.readFrame(kWait), "Z E");
    owner.close();
    auto st = s.proc.waitExit(kWait);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

} // namespace

// Trim, split and join through the server: replies in order, outputs proved by the checker
// (frames byte for byte, fields, decoded audio, the verifier), refusals with the tool texts
// and nothing written, the space check of a trim.
TEST_F(ToolServerSession, TrimSplitAndJoinJobs) {
    using jobtest::Encode;
    const std::string f = Encode("overA");
    tooltest::TempDir dir;
    const std::string cut = dir.File("cut.ktlhd");
    auto cutOf = [&](const std::string& output, const std::string& in, const std::string& out) {
        jobtest::Model m(f);
        tooltest::Cut k;
        k.source = f;
        k.output = output;
        k.in = m.Pos(in);
        k.out = m.OutPos(out);
        k.pcm = jobtest::InputOf("overA");
        k.pcmStart = m.start;
        k.verifier = KTL_STREAMVERIFY;
        return k;
    };
    EXPECT_EQ(runJob("T", {f, "01:00:03:07", "01:00:11:13", cut}),
              (std::vector<std::string>{"T T S", "T T C 0", "T T E"}));
    tooltest::CheckCut(cutOf(cut, "01:00:03:07", "01:00:11:13"));

    const std::string one = dir.File("one.ktlhd"), two = dir.File("two.ktlhd");
    EXPECT_EQ(runJob("S", {f, "01:00:07:00", one, two}),
              (std::vector<std::string>{"T S S", "T S C 0", "T S E"}));
    jobtest::Model m(f);
    tooltest::CheckCut(cutOf(one, "01:00:00:00", "01:00:07:00"));
    tooltest::Cut second = cutOf(two, "01:00:07:00", "01:00:00:00");
    second.out = m.end;
    tooltest::CheckCut(second);

    // In before the file's start: the tool text, nothing written.
    const std::string far = dir.File("far.ktlhd");
    EXPECT_EQ(runJob("T", {f, "00:59:59:00", "01:00:01:00", far}),
              (std::vector<std::string>{"T T S", "T T C 1 ERROR: Timecode is out of file range", "T T E"}));
    EXPECT_FALSE(fs::exists(far));
    // Our encodes carry no core substream, which a join needs.
    const std::string joined = dir.File("joined.ktlhd");
    EXPECT_EQ(runJob("J", {joined, f, Encode("overB")}),
              (std::vector<std::string>{"T J S", "T J C 1 " + GetInterfaceMessage(35), "T J E"}));
    EXPECT_FALSE(fs::exists(joined));
    // The space check of a trim fits on this machine's temporary folder.
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T K T \"" + f + "\" \"01:00:00:00\" \"01:00:01:00\" \"" +
                                         dir.File("k.ktlhd") + "\"")));
    EXPECT_EQ(c.readFrame(kWait), "T K T E 1");
}

// Through the server: a split of overA in its last timecode frame (01:00:19:24, 958,080
// samples in) whose parts meet there; a copy restriped to 23:59:50:00, so that it crosses
// midnight, trimmed after midnight (00:00:02:00 to 00:00:05:00: a day of 4,147,200,000 samples
// plus 96,000 and 240,000) and split there, each part holding the programme from in to out.
TEST_F(ToolServerSession, SplitInTheLastFrameAndCutsAfterMidnight) {
    using jobtest::Encode;
    const std::string f = Encode("overA");
    tooltest::TempDir dir;
    auto cutOf = [&](const std::string& source, const std::string& output, uint64_t in, uint64_t out,
                     uint64_t pcmStart) {
        tooltest::Cut k;
        k.source = source;
        k.output = output;
        k.in = in;
        k.out = out;
        k.pcm = jobtest::InputOf("overA");
        k.pcmStart = pcmStart;
        k.verifier = KTL_STREAMVERIFY;
        return k;
    };
    const uint64_t start = 3600ull * 48000;
    const std::string one = dir.File("one.ktlhd"), two = dir.File("two.ktlhd");
    EXPECT_EQ(runJob("S", {f, "01:00:19:24", one, two}),
              (std::vector<std::string>{"T S S", "T S C 0", "T S E"}));
    tooltest::CheckCut(cutOf(f, one, start, start + 958080, start));
    tooltest::CheckCut(cutOf(f, two, start + 958080, start + 960000, start));

    const std::string late = dir.File("late.ktlhd");
    fs::copy_file(f, late);
    EXPECT_EQ(runJob("R", {late, "23:59:50:00", "25"}),
              (std::vector<std::string>{"T R S", "T R C 0", "T R E"}));
    const uint64_t lateStart = 4146720000ull, day = 4147200000ull;
    const std::string cut = dir.File("cut.ktlhd");
    EXPECT_EQ(runJob("T", {late, "00:00:02:00", "00:00:05:00", cut}),
              (std::vector<std::string>{"T T S", "T T C 0", "T T E"}));
    tooltest::Cut after = cutOf(late, cut, day + 96000, day + 240000, lateStart);
    after.start = 96000;
    tooltest::CheckCut(after);
    const std::string a = dir.File("a.ktlhd"), b = dir.File("b.ktlhd");
    EXPECT_EQ(runJob("S", {late, "00:00:04:00", a, b}),
              (std::vector<std::string>{"T S S", "T S C 0", "T S E"}));
    tooltest::CheckCut(cutOf(late, a, lateStart, day + 192000, lateStart));
    tooltest::Cut second = cutOf(late, b, day + 192000, lateStart + 960000, lateStart);
    second.start = 192000;
    tooltest::CheckCut(second);
}

// Append (two ranges and a list), silence (parameters in the wire order: output first), restripe
// and the F query through the server. Our encodes carry no core substream, which append and
// silence need: both refuse with 35 and write nothing (the silence job reads its input from the
// second parameter, or it would fail opening the output instead). A restripe of a copy changes
// its start and rate, which F then reports; K of an append fits.
TEST_F(ToolServerSession, AppendSilenceRestripeAndTheirQuery) {
    using jobtest::Encode;
    const std::string f = Encode("overA");
    tooltest::TempDir dir;
    const std::string out = dir.File("out.ktlhd");
    const std::string refused = "C 1 " + GetInterfaceMessage(35);
    EXPECT_EQ(runJob("A", {out, f, "01:00:01:00", "01:00:02:00", f, "01:00:05:00", "01:00:06:00"}),
              (std::vector<std::string>{"T A S", "T A " + refused, "T A E"}));
    EXPECT_EQ(runJob("A", {out, f, "01:00:01:00", "01:00:02:00", f, "01:00:05:00", "01:00:06:00", f,
                           "01:00:07:00", "01:00:08:00"}),
              (std::vector<std::string>{"T A S", "T A " + refused, "T A E"}));
    EXPECT_EQ(runJob("N", {out, f, "00:00:01:00", "00:00:01:00", "01:00:00:00"}),
              (std::vector<std::string>{"T N S", "T N " + refused, "T N E"}));
    EXPECT_FALSE(fs::exists(out));

    const std::string copy = dir.File("copy.ktlhd");
    fs::copy_file(f, copy);
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("F", {copy}))));
    EXPECT_EQ(c.readFrame(kWait), "T F E 01:00:00:00 25 ");
    EXPECT_EQ(runJob("R", {copy, "01:00:00;00", "29.97 DROP"}),
              (std::vector<std::string>{"T R S", "T R C 0", "T R E"}));
    ASSERT_TRUE(c.sendRaw(ktltest::frame(request("F", {copy}))));
    EXPECT_EQ(c.readFrame(kWait), "T F E 01:00:00;00 29.97_DROP ");
    ASSERT_TRUE(c.sendRaw(ktltest::frame("T K A \"" + dir.File("k.ktlhd") + "\" \"" + f +
                                         "\" \"01:00:01:00\" \"01:00:02:00\" \"" + f +
                                         "\" \"01:00:05:00\" \"01:00:06:00\"")));
    EXPECT_EQ(c.readFrame(kWait), "T K A E 1"); // the space estimate alone
}

// Join, append (two ranges, and a list of three) and silence (parameters in the wire order,
// output first) through the server on copies of the overlapping encodes whose header announces
// a core substream, which these jobs need and our lossless encodes lack: replies in order, and
// each output equals byte for byte the one the tool library's job writes from the same
// parameters, whose outputs its own tests prove frame by frame and by decoding.
TEST_F(ToolServerSession, JoinAppendAndSilenceJobs) {
    tooltest::TempDir dir;
    const std::string a = dir.File("a.ktlhd"), b = dir.File("b.ktlhd");
    jobtest::CopyWithCoreFlag(jobtest::Encode("overA"), a, true);
    jobtest::CopyWithCoreFlag(jobtest::Encode("overB"), b, true);
    const std::string ours = dir.File("ours.ktlhd"), theirs = dir.File("theirs.ktlhd");
    const struct {
        std::string letter;
        std::vector<std::string> params;
        std::function<int()> direct;
    } cases[] = {
        {"J", {ours, a, b}, [&] { return KTLHD_Join(theirs, a, b).Start(); }},
        {"A",
         {ours, a, "01:00:02:00", "01:00:05:03", b, "01:00:21:07", "01:00:24:11"},
         [&] { return append3(theirs, a, "01:00:02:00", "01:00:05:03", b, "01:00:21:07", "01:00:24:11"); }},
        {"A",
         {ours, a, "01:00:01:00", "01:00:02:00", b, "01:00:15:00", "01:00:16:05", a, "01:00:07:10",
          "01:00:08:00"},
         [&] {
             return append8({theirs, a, "01:00:01:00", "01:00:02:00", b, "01:00:15:00", "01:00:16:05", a,
                             "01:00:07:10", "01:00:08:00"});
         }},
        {"N",
         {ours, a, "00:00:01:00", "00:00:02:00", "02:00:00:00"},
         [&] { return KTLHD_Silence(a, "00:00:01:00", "00:00:02:00", theirs, "02:00:00:00").Start(); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.letter + " with " + std::to_string(k.params.size()) + " parameters");
        ASSERT_TRUE(c.sendRaw(ktltest::frame(request(k.letter, k.params))));
        EXPECT_EQ(c.readFrames(3, kWait),
                  (std::vector<std::string>{"T " + k.letter + " S", "T " + k.letter + " C 0",
                                            "T " + k.letter + " E"}));
        ASSERT_EQ(jobtest::Quietly(k.direct), 0);
        const tooltest::Bytes got = tooltest::ReadBytes(ours);
        EXPECT_FALSE(got.empty());
        EXPECT_TRUE(got == tooltest::ReadBytes(theirs));
        fs::remove(ours);
        fs::remove(theirs);
    }
    EXPECT_EQ(jobtest::Names(dir.path()), (std::vector<std::string>{"a.ktlhd", "b.ktlhd"}));
}

// The frames of the lossy-only 5.1 core encode (fixed frames, no navigation table) that a range
// of it takes, worked from its header: the frame holding `in` less the lead, up to the frame
// holding `out`, rounded up. A first range's lead is `in`'s offset in its frame plus the
// delay's whole frames (the output's delay, as a trim's); a later range's is the offset alone.
struct CoreRange {
    uint64_t first = 0, end = 0, lead = 0;
};

CoreRange WorkCore(tooltest::Container& c, const std::string& in, const std::string& out, bool firstRange) {
    const CKTLHDAudioPresMetaHdr* p = c.model.GetAudioPresHdr(0);
    const uint64_t spf = p->nSamplesPerFrame, delay = p->nCodecDelay;
    const uint64_t start = c.model.GetTimeCodeHdr()->nStartSamples;
    CKTLHDFile& model = c.model;
    const uint64_t raw = delay + tooltest::TimecodePosition(model, in) - start;
    CoreRange r;
    r.lead = raw % spf + (firstRange ? delay / spf * spf : 0);
    r.first = (raw - r.lead) / spf;
    r.end = (tooltest::TimecodePosition(model, out) - start + delay + spf - 1) / spf;
    return r;
}

// Trim, append, silence and join of the real lossy-only core encode through the server: each
// output holds the source's frames byte for byte where the job's arithmetic puts them, and the
// verifier passes it.
TEST_F(ToolServerSession, JobsOnALossyCoreEncode) {
    tooltest::TempDir dir;
    const std::string f = kEncodes + "/core51.ktlhd";
    tooltest::Container src;
    ASSERT_TRUE(tooltest::ReadContainer(f, src));
    const uint64_t fsize = src.model.GetCoreSSHdr()->nFramePayload;
    ASSERT_GT(fsize, 0u);
    ASSERT_EQ(src.streamSize % fsize, 0u);
    auto frames = [&](const CoreRange& r) {
        return tooltest::StreamBytes(src, r.first * fsize, r.end * fsize);
    };
    auto run = [&](const std::string& letter, const std::vector<std::string>& params) {
        EXPECT_EQ(
            runJob(letter, params),
            (std::vector<std::string>{"T " + letter + " S", "T " + letter + " C 0", "T " + letter + " E"}));
    };
    auto verified = [&](const std::string& path) {
        const std::string cmd = std::string(KTL_STREAMVERIFY) + " \"" + path + "\" > /dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    };

    const std::string cut = dir.File("cut.ktlhd");
    run("T", {f, "01:00:00:10", "01:00:02:00", cut});
    const CoreRange t = WorkCore(src, "01:00:00:10", "01:00:02:00", true);
    tooltest::Container out;
    ASSERT_TRUE(tooltest::ReadContainer(cut, out));
    EXPECT_TRUE(tooltest::StreamBytes(out, 0, out.streamSize) == frames(t));
    EXPECT_EQ(out.model.GetAudioPresHdr(0)->nCodecDelay, t.lead);
    EXPECT_EQ(out.model.GetAudioPresHdr(0)->nNumFrames, t.end - t.first);
    EXPECT_EQ(out.model.GetTimeCodeHdr()->sStart, "01:00:00:10");
    EXPECT_TRUE(verified(cut));

    const std::string appended = dir.File("appended.ktlhd");
    run("A", {appended, f, "01:00:00:10", "01:00:01:00", f, "01:00:02:00", "01:00:02:20"});
    const CoreRange a1 = WorkCore(src, "01:00:00:10", "01:00:01:00", true);
    const CoreRange a2 = WorkCore(src, "01:00:02:00", "01:00:02:20", false);
    tooltest::Bytes both = frames(a1);
    const tooltest::Bytes second = frames(a2);
    both.insert(both.end(), second.begin(), second.end());
    tooltest::Container app;
    ASSERT_TRUE(tooltest::ReadContainer(appended, app));
    EXPECT_TRUE(tooltest::StreamBytes(app, 0, app.streamSize) == both);
    EXPECT_EQ(app.model.GetAudioPresHdr(0)->nNumFrames, a1.end - a1.first + a2.end - a2.first);
    EXPECT_EQ(app.model.GetAudioPresHdr(0)->nCodecDelay, a1.lead);
    EXPECT_TRUE(verified(appended));

    // A second of silence before and after, from the encode's blackout frame: the source's
    // frames whole in between, on the frame grid.
    const std::string padded = dir.File("padded.ktlhd");
    run("N", {padded, f, "00:00:01:00", "00:00:01:00", "01:00:00:00"});
    tooltest::Container sil;
    ASSERT_TRUE(tooltest::ReadContainer(padded, sil));
    const tooltest::Bytes whole = tooltest::StreamBytes(src, 0, src.streamSize);
    const tooltest::Bytes all = tooltest::StreamBytes(sil, 0, sil.streamSize);
    const auto at = std::search(all.begin(), all.end(), whole.begin(), whole.end());
    ASSERT_NE(at, all.end());
    EXPECT_EQ(static_cast<uint64_t>(at - all.begin()) % fsize, 0u);
    // The source's first sample lies the lead (48000 samples) into the output's audio, which
    // holds the source and both seconds, in as many frames as that needs after the delay.
    const CKTLHDAudioPresMetaHdr* sp = src.model.GetAudioPresHdr(0);
    const CKTLHDAudioPresMetaHdr* op = sil.model.GetAudioPresHdr(0);
    const uint64_t spf = sp->nSamplesPerFrame;
    EXPECT_EQ(static_cast<uint64_t>(at - all.begin()) / fsize * spf + sp->nCodecDelay,
              op->nCodecDelay + 48000u);
    EXPECT_EQ(op->nNumSourceSamples, sp->nNumSourceSamples + 2 * 48000u);
    EXPECT_EQ(sil.streamSize, (op->nCodecDelay + op->nNumSourceSamples + spf - 1) / spf * fsize);
    EXPECT_EQ(sil.model.GetTimeCodeHdr()->sStart, "01:00:00:00");
    EXPECT_TRUE(verified(padded));

    // The cut lies inside the encode and holds the same frames there: the join gives the
    // encode's frames back.
    const std::string joined = dir.File("joined.ktlhd");
    run("J", {joined, f, cut});
    tooltest::Container join;
    ASSERT_TRUE(tooltest::ReadContainer(joined, join));
    EXPECT_TRUE(tooltest::StreamBytes(join, 0, join.streamSize) == whole);
    EXPECT_TRUE(verified(joined));
}

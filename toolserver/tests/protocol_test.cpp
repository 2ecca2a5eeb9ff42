// The tool server's request side without sockets: frame reassembly over any split of the
// bytes, parameter parsing, the command factory's letters, and the job slot's one-job rule.
#include "toolserver/internal/program/Command.h"
#include "toolserver/internal/program/CommandFactory.h"
#include "toolserver/internal/program/FrameAssembler.h"
#include "toolserver/internal/program/JobQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Tests the path of a request from raw bytes to reply, with plain functions standing where the
// network would be. Payloads get a four-digit length in front, go through the assembler in pieces
// and are collected by a callback. Parameter parsing and the letter lookup are checked on their
// own. Replies land in one global list guarded by a mutex, because a job may answer from another
// thread; tests that read the list clear it first. The job slot is tested with a job that blocks
// until it is cancelled.
struct Frames {
    std::vector<std::string> got;
    static void add(void* self, char* payload, int length) {
        auto* f = static_cast<Frames*>(self);
        // The callback relies on a terminator just past the payload, although the length does not
        // count it.
        EXPECT_EQ(payload[length], '\0');
        f->got.emplace_back(payload, size_t(length));
    }
};

std::string frame(const std::string& payload) {
    char digits[8];
    // Zero padding keeps the field four characters wide, so "E" becomes "0001E"; a payload above
    // 9999 bytes would widen it and break the framing.
    snprintf(digits, sizeof(digits), "%4.4d", int(payload.size()));
    return digits + payload;
}

TEST(FrameAssembler, EverySplitGivesTheSameFrames) {
    const std::string bytes = frame("T C \"a b\"") + frame("E") + frame(std::string(2299, 'x'));
    for (size_t cut1 = 0; cut1 <= bytes.size(); cut1 += 7) {
        // Equal cuts make the middle feed empty, and a cut at the end makes the last one empty.
        // Cuts at 14 and 15 spread the second length field, bytes 13 to 16, over all three feeds.
        for (size_t cut2 : {cut1, cut1 + 1, cut1 + 3, bytes.size()}) {
            if (cut2 > bytes.size()) continue;
            FrameAssembler fa;
            Frames f;
            ASSERT_TRUE(fa.feed(bytes.data(), cut1, Frames::add, &f));
            ASSERT_TRUE(fa.feed(bytes.data() + cut1, cut2 - cut1, Frames::add, &f));
            ASSERT_TRUE(fa.feed(bytes.data() + cut2, bytes.size() - cut2, Frames::add, &f));
            ASSERT_EQ(f.got.size(), 3u) << cut1 << " " << cut2;
            EXPECT_EQ(f.got[0], "T C \"a b\"");
            EXPECT_EQ(f.got[1], "E");
            EXPECT_EQ(f.got[2], std::string(2299, 'x'));
        }
    }
}

TEST(FrameAssembler, LengthFieldsThatCannotMakeAFrame) {
    struct Case {
        const char* field;
        bool ok;
    };
    // Leading blanks and a sign are read; reading stops at the first non-digit.
    const Case cases[] = {{"0000", false}, {"-001", false}, {"2300", false}, {"9999", false},
                          {"abcd", false}, {"    ", false}, {"2299", true},  {"0001", true},
                          {"  12", true},  {"+012", true},  {"12ab", true}};
    for (const Case& c : cases) {
        FrameAssembler fa;
        Frames f;
        // Only the length field is fed, so true means the length was accepted while its payload is
        // still awaited. The largest accepted length is 2299.
        EXPECT_EQ(fa.feed(c.field, 4, Frames::add, &f), c.ok) << c.field;
    }
    // The bytes after a bad length field are not taken.
    FrameAssembler fa;
    Frames f;
    const std::string bytes = frame("T A") + "0000" + frame("T B");
    EXPECT_FALSE(fa.feed(bytes.data(), bytes.size(), Frames::add, &f));
    EXPECT_EQ(f.got, std::vector<std::string>{"T A"});
}

TEST(Command, ParseParameters) {
    struct Case {
        std::string text;
        std::vector<std::string> params;
        unsigned long firstQuote, endPos;
    };
    // The last number is one past the final closing quote: in the third case that quote is at 18,
    // giving 19. An unclosed quote gives 0 but keeps the parameters already read.
    const Case cases[] = {
        {"T T \"a\" \"b c\" \"\"", {"a", "b c", ""}, 4, 16},
        {"T T no quotes", {}, ~0ul, 1},
        {"T T \"a\" between \"b\" after", {"a", "b"}, 4, 19},
        {"T T \"a\" \"unclosed", {"a"}, 4, 0},
        {"\"\"\"\"", {"", ""}, 0, 4},
    };
    for (const Case& c : cases) {
        // Start values that no case expects, so a result left unwritten shows up as a failure.
        unsigned long first = 123, end = 456;
        EXPECT_EQ(Command::parseParameters(c.text, first, end), c.params) << c.text;
        EXPECT_EQ(first, c.firstQuote) << c.text;
        EXPECT_EQ(end, c.endPos) << c.text;
    }
    EXPECT_EQ(Command::convertIntToString2(-42), "-42");
}

std::mutex sentLock;
std::vector<std::pair<void*, std::string>> sent;
void record(void* handle, std::string text) {
    std::lock_guard<std::mutex> hold(sentLock);
    sent.emplace_back(handle, std::move(text));
}

TEST(CommandFactory, LettersAndReplyFunction) {
    AppendAction a;
    GetTimecodeAction c;
    GetNewEndTCAction e;
    GetMetadataAction f;
    GetFileInfoAction i;
    JoinAction j;
    CheckSpaceAction k;
    SilenceAction n;
    PBRAction p;
    RestripeAction r;
    SplitAction s;
    TrimAction t;
    CancelJobAction z;
    const CommandFactory factory({a, c, e, f, i, j, k, n, p, r, s, t, z}, record);
    const std::string letters = "ACEFIJKNPRSTZ";
    for (char l : letters) {
        // The pointer leads to a single character with no terminator after it, so the lookup may
        // read just that one.
        Command* cmd = factory.getCommandClass(&l);
        ASSERT_NE(cmd, nullptr) << l;
        EXPECT_EQ(cmd->getCmdCode(), int(l));
    }
    for (char l : std::string("BDGHLMOQUVWXYat "))
        EXPECT_EQ(factory.getCommandClass(&l), nullptr) << l;
    sent.clear();
    // The test never gives k a reply function itself, so the reply below arrives only if the
    // factory installed its own in this very object.
    k.setSendMsgCallbackHandle(reinterpret_cast<void*>(7));
    // K for an operation that needs no job fits at once; the reply goes through the factory's function.
    k.process("T K R \"f.ktlhd\" \"01:00:00:00\" \"25\"", nullptr, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, reinterpret_cast<void*>(7));
    EXPECT_EQ(sent[0].second, "T K R E 1");
    i.process("T I", nullptr, 0); // no parameters: nothing
    EXPECT_EQ(sent.size(), 1u);
}

// A job that runs until released, to hold the slot.
struct HeldJob : ToolJob {
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    // Lives outside the job, so the test can still read it once the job has been deleted.
    std::atomic<bool>* ended;
    explicit HeldJob(std::atomic<bool>* e) : ended(e) {}
    ~HeldJob() override { *ended = true; }
    int Start() override {
        std::unique_lock<std::mutex> lock(m);
        // Testing the flags under the lock also covers a cancel that came before the wait began.
        cv.wait(lock, [&] { return go || !running; });
        return running ? 0 : 32;
    }
};

void waitForReplies(size_t n) {
    // Gives up after about 60 seconds (6000 x 10 ms). The lock is released before each sleep so
    // that replies can be added meanwhile.
    for (int i = 0; i < 6000; ++i) {
        {
            std::lock_guard<std::mutex> hold(sentLock);
            if (sent.size() >= n) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "replies did not come";
}

TEST(JobQueue, OneJobAtATimeAndCancel) {
    TrimAction owner;
    owner.setSendMsgCallback(record);
    {
        std::lock_guard<std::mutex> hold(sentLock);
        sent.clear();
    }
    JobQueue slot;
    std::atomic<bool> firstEnded{false}, secondEnded{false};
    auto* first = new HeldJob(&firstEnded);
    first->owner = &owner;
    first->replyHandle = reinterpret_cast<void*>(1);
    ASSERT_EQ(slot.addJob(first), 0);
    EXPECT_TRUE(slot.busy());
    auto* second = new HeldJob(&secondEnded);
    second->owner = &owner;
    second->replyHandle = reinterpret_cast<void*>(2);
    EXPECT_EQ(slot.addJob(second), 1); // refused, deleted, the running job untouched
    EXPECT_TRUE(secondEnded);
    EXPECT_FALSE(firstEnded);
    slot.cancelJob(0);
    { std::lock_guard<std::mutex> hold(first->m); }
    // The brief lock before this closes the gap between the job's check of its flags and its
    // sleep; a notification falling in that gap would be lost.
    first->cv.notify_all();
    // Two replies come from the refused job and two from the cancelled one.
    waitForReplies(4);
    std::lock_guard<std::mutex> hold(sentLock);
    const std::vector<std::pair<void*, std::string>> expected = {
        {reinterpret_cast<void*>(2), "T T C 1 Error: another job is running."},
        {reinterpret_cast<void*>(2), "T T E"},
        {reinterpret_cast<void*>(1), "T T C 1 ERROR: Operation canceled"},
        {reinterpret_cast<void*>(1), "T T E"},
    };
    EXPECT_EQ(sent, expected);
    // Nothing waits between the fourth reply and these checks, so they depend on the job being
    // deleted and the slot freed before that reply is sent.
    EXPECT_TRUE(firstEnded);
    EXPECT_FALSE(slot.busy());
    EXPECT_EQ(slot.addJob(nullptr), 0);
}

} // namespace

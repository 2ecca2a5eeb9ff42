// The look-up tables behind a Huffman quantiser, made on first use: for books of any shape
// (ordered or not, with missing, repeated, out-of-range or empty codes) a read through the
// tables finds what the bit-by-bit search without tables finds, and a book first used by several
// threads at once is made once and read alike by all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/CoreReport.h"
#include "core/internal/Quantizers.h"
#include "streamformat/DecFrameBuffer.h"
#include "testsupport/CoreFrameFixtures.h"
#include "testsupport/CoreFrameWriter.h"

namespace {

// The core's messages dropped while it lives (failed look-ups print the book); the test's own
// failure messages still show.
struct QuietStdout {
    struct Drop final : corereport::Sink {
        void Message(corereport::Stream, std::string_view) override {}
    };
    QuietStdout() : before(corereport::SetSink(&drop)) {}
    ~QuietStdout() { corereport::SetSink(before); }
    Drop drop;
    corereport::Sink* before;
};

struct Entry {
    int value, length, code;
};

// A prefix-free book of `count` codes of at most maxLength bits: a random binary tree grown by
// splitting leaves, its leaves the codes, ordered by length (ties in random order), values
// distinct from `base` on.
std::vector<Entry> RandomBook(coretest::Lcg& g, int count, int maxLength, int base) {
    std::vector<Entry> leaves{{0, 1, 0}, {0, 1, 1}};
    while (int(leaves.size()) < count) {
        std::vector<size_t> open;
        for (size_t i = 0; i < leaves.size(); ++i)
            if (leaves[i].length < maxLength) open.push_back(i);
        if (open.empty()) break;
        const Entry e = leaves[open[size_t(g.Next(0, int(open.size()) - 1))]];
        leaves.erase(std::find_if(leaves.begin(), leaves.end(),
                                  [&](const Entry& x) { return x.length == e.length && x.code == e.code; }));
        leaves.push_back({0, e.length + 1, e.code << 1});
        leaves.push_back({0, e.length + 1, (e.code << 1) | 1});
    }
    for (size_t i = leaves.size(); i > 1; --i)
        std::swap(leaves[i - 1], leaves[size_t(g.Next(0, int(i) - 1))]);
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const Entry& a, const Entry& b) { return a.length < b.length; });
    for (size_t i = 0; i < leaves.size(); ++i)
        leaves[i].value = base + int(i);
    return leaves;
}

std::vector<int> Triples(const std::vector<Entry>& book) {
    std::vector<int> t;
    for (const Entry& e : book)
        t.insert(t.end(), {e.value, e.length, e.code});
    return t;
}

// n words of codes of the book (any entry, long ones as often as short ones, each cut short now
// and then) and random bits between them, so that every entry and every way of missing one
// comes up.
std::vector<uint32_t> RandomWords(coretest::Lcg& g, const std::vector<Entry>& book, size_t n) {
    coretest::BitWriter w;
    while (w.Bits() < int(32 * n)) {
        const Entry& e = book[size_t(g.Next(0, int(book.size()) - 1))];
        const int kind = g.Next(0, 5);
        if (kind < 4 && e.length > 0 && e.length <= 31) {
            w.Put(uint32_t(e.code) & ((1u << e.length) - 1), e.length);
        } else if (kind == 4 && e.length > 1 && e.length <= 31) {
            const int cut = g.Next(1, e.length - 1);
            w.Put(uint32_t(e.code) >> (e.length - cut) & ((1u << cut) - 1), cut);
        } else {
            w.Put(uint32_t(g.Next(0, 255)), g.Next(1, 8));
        }
    }
    std::vector<uint32_t> words = w.Words();
    words.resize(n);
    return words;
}

// The same words in the frame reader (all but the last inside the frame) and in the front end's
// buffer (which never uses the tables).
struct Readers {
    explicit Readers(const std::vector<uint32_t>& words)
        : valid(int(words.size()) - 1), copy(words), plainWords(words.begin(), words.end() - 1) {
        r.SetFrameWords(copy.data(), valid);
        plain.SetReadBuffer(plainWords.data(), valid);
    }
    int valid;
    std::vector<uint32_t> copy, plainWords;
    CFrameBuffer r;
    CKTLDecFrameBuffer plain;
};

// Decodes the words (all but the last inside the frame) code by code through q's tables
// (InverseQ on the frame reader) and through the search alone (InverseQ on the front end's
// buffer, which never uses the tables): the same success, value and position for every code.
void ExpectTablesReadAsTheSearch(CHuffmanQ& q, const std::vector<uint32_t>& words, const std::string& what) {
    Readers both(words);
    CFrameBuffer& r = both.r;
    CKTLDecFrameBuffer& plain = both.plain;
    const int valid = both.valid;
    const QuietStdout quiet;
    for (int k = 0; r.BitsFromFrameStart() < 32 * valid; ++k) {
        int want = -1, got = -2;
        const bool wantOk = q.InverseQ(&plain, want);
        const bool gotOk = q.InverseQ(r, got);
        ASSERT_EQ(gotOk, wantOk) << what << " code " << k;
        ASSERT_EQ(got, want) << what << " code " << k;
        ASSERT_EQ(r.BitsFromFrameStart(), plain.m_nBitPos) << what << " code " << k;
    }
}

// Runs of up to eight codes through InverseQRun against the search: the same values, the same
// failed reads, the same position after each run.
void ExpectRunsReadAsTheSearch(CHuffmanQ& q, const std::vector<uint32_t>& words, const std::string& what) {
    Readers both(words);
    CFrameBuffer& r = both.r;
    CKTLDecFrameBuffer& plain = both.plain;
    const int valid = both.valid;
    const QuietStdout quiet;
    for (int k = 0; r.BitsFromFrameStart() < 32 * valid; k += 8) {
        int want[8], got[8];
        bool ok[8];
        for (int i = 0; i < 8; ++i)
            ok[i] = q.InverseQ(&plain, want[i]);
        for (int i = 0; i < 8;) {
            const int stop = i + q.InverseQRun(r, got + i, 8 - i);
            for (; i < stop; ++i)
                ASSERT_TRUE(ok[i]) << what << " code " << k + i;
            if (i < 8) {
                ASSERT_FALSE(ok[i]) << what << " code " << k + i;
                ++i;
            }
        }
        for (int i = 0; i < 8; ++i)
            ASSERT_EQ(got[i], want[i]) << what << " code " << k + i;
        ASSERT_EQ(r.BitsFromFrameStart(), plain.m_nBitPos) << what << " code " << k + 7;
    }
}

// The books of the cases: a prefix-free book reshaped by `shape`.
struct BookCase {
    const char* name;
    int count, maxLength;
    void (*shape)(coretest::Lcg&, std::vector<Entry>&);
};

const BookCase kCases[] = {
    {"short codes", 9, 5, [](coretest::Lcg&, std::vector<Entry>&) {}},
    {"codes up to the first look-up's bits", 129, 10, [](coretest::Lcg&, std::vector<Entry>&) {}},
    {"codes past both look-ups", 200, 24, [](coretest::Lcg&, std::vector<Entry>&) {}},
    {"missing codes", 60, 16,
     [](coretest::Lcg& g, std::vector<Entry>& b) {
         for (int i = 0; i < 12 && b.size() > 2; ++i)
             b.erase(b.begin() + g.Next(0, int(b.size()) - 1));
     }},
    {"repeated codes, the first entry of a length wins", 60, 14,
     [](coretest::Lcg& g, std::vector<Entry>& b) {
         for (int i = 0; i < 10; ++i) {
             const size_t at = size_t(g.Next(0, int(b.size()) - 1));
             Entry twin = b[at];
             twin.value += 1000;
             b.insert(b.begin() + ptrdiff_t(at) + g.Next(0, 1), twin);
         }
     }},
    {"a short code shadowing longer ones", 40, 13,
     [](coretest::Lcg& g, std::vector<Entry>& b) {
         const Entry e = b[size_t(g.Next(int(b.size()) / 2, int(b.size()) - 1))];
         const int cut = g.Next(1, std::max(e.length - 1, 1));
         b.insert(b.begin(), Entry{-7, cut, e.code >> (e.length - cut)});
         std::stable_sort(b.begin(), b.end(),
                          [](const Entry& x, const Entry& y) { return x.length < y.length; });
     }},
    {"codes outside their lengths' range", 50, 15,
     [](coretest::Lcg& g, std::vector<Entry>& b) {
         for (int i = 0; i < 6; ++i) {
             Entry& e = b[size_t(g.Next(0, int(b.size()) - 1))];
             e.code = g.Next(0, 1) == 0 ? e.code + (1 << e.length) : -1 - e.code;
         }
     }},
    {"lengths out of order", 50, 14,
     [](coretest::Lcg& g, std::vector<Entry>& b) {
         for (int i = 0; i < 8; ++i)
             std::swap(b[size_t(g.Next(0, int(b.size()) - 1))], b[size_t(g.Next(0, int(b.size()) - 1))]);
     }},
    {"an empty entry first", 30, 12,
     [](coretest::Lcg&, std::vector<Entry>& b) {
         b.insert(b.begin(), Entry{5, 0, 0});
     }},
};

} // namespace

TEST(CoreHuffmanBooks, TablesOfAnyBookReadAsTheSearchWithoutThem) {
    for (const BookCase& c : kCases)
        for (uint32_t seed : {1u, 17u, 303u}) {
            coretest::Lcg g{seed * 7919u + uint32_t(c.count)};
            std::vector<Entry> book = RandomBook(g, c.count, c.maxLength, -c.count / 2);
            c.shape(g, book);
            const std::vector<int> t = Triples(book);
            const std::string what = std::string(c.name) + " seed " + std::to_string(seed);
            CHuffmanQ q;
            q.InitQTable(t.data(), int(book.size()));
            ExpectTablesReadAsTheSearch(q, RandomWords(g, book, 64), what);
            ExpectRunsReadAsTheSearch(q, RandomWords(g, book, 64), what);
        }
}

TEST(CoreHuffmanBooks, ABookFirstUsedByManyThreadsAtOnceIsReadAlikeByAll) {
    constexpr int kThreads = 8;
    // Every round a book no quantiser of the process has used yet, so that its tables are made
    // while the threads race to read with it.
    for (int round = 0; round < 6; ++round) {
        coretest::Lcg g{uint32_t(9001 + round)};
        const std::vector<Entry> book = RandomBook(g, 100 + round, 12 + round, 1000 * (round + 1));
        const std::vector<int> t = Triples(book);
        const int n = int(t.size() / 3);
        const std::vector<uint32_t> words = RandomWords(g, book, 64);
        // What the search alone reads: the reference for every thread.
        std::vector<int> want;
        {
            CHuffmanQ q;
            q.InitQTable(t.data(), n);
            std::vector<uint32_t> copy(words.begin(), words.end() - 1);
            CKTLDecFrameBuffer plain;
            plain.SetReadBuffer(copy.data(), int(copy.size()));
            const QuietStdout quiet;
            while (plain.m_nBitPos < 32 * int(copy.size())) {
                int v = 0;
                q.InverseQ(&plain, v);
                want.push_back(v);
            }
        }
        std::vector<CHuffmanQ> quantizers(kThreads);
        for (CHuffmanQ& q : quantizers)
            q.InitQTable(t.data(), n); // registered, nothing made yet
        std::atomic<int> ready{0};
        std::vector<std::vector<int>> got(kThreads);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back([&, k] {
                std::vector<uint32_t> copy(words);
                CFrameBuffer r;
                r.SetFrameWords(copy.data(), int(copy.size()) - 1);
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                // Runs first in half the threads, single codes first in the others.
                int v[8];
                if (k % 2 == 0) {
                    const int i = quantizers[size_t(k)].InverseQRun(r, v, 8);
                    got[size_t(k)].assign(v, v + i);
                }
                while (r.BitsFromFrameStart() < 32 * (int(copy.size()) - 1)) {
                    int x = 0;
                    quantizers[size_t(k)].InverseQ(r, x);
                    got[size_t(k)].push_back(x);
                }
            });
        for (std::thread& th : threads)
            th.join();
        for (int k = 0; k < kThreads; ++k) {
            ASSERT_TRUE(quantizers[size_t(k)].TableReads()) << "round " << round << " thread " << k;
            EXPECT_EQ(got[size_t(k)], want) << "round " << round << " thread " << k;
        }
    }
}

// Input-set discovery from file names: sets found, their order, names and left-over files.
#include "jobserver/internal/KTLEncInputSet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each table case runs discovery with a callback that stores every reported set as one of these
// records, then compares the records and the remaining file list with the expected ones. Equality
// covers the order of the files as well as the name, so a set with the right files in the wrong
// channel order fails.
struct FoundSet {
    StringList files;
    std::string name;
    bool operator==(const FoundSet& o) const { return files == o.files && name == o.name; }
};

// Has the signature enumerate calls back with. The owner pointer is the first argument given to
// enumerate and the cast is unchecked, so it must point to a std::vector<FoundSet>.
void collect(void* owner, const StringList& setFiles, std::string setName) {
    static_cast<std::vector<FoundSet>*>(owner)->push_back({setFiles, setName});
}

struct Case {
    const char* what;
    int layout;
    int exact;
    // Input order need not be channel order: R.wav before L.wav is still expected back as L.wav,
    // R.wav.
    StringList files;
    // A set's name is what surrounds the channel key. Where the files differ in case, as
    // film.l.WAV and FILM.R.wav do, the L file's spelling is expected.
    std::vector<FoundSet> sets;
    // Files of an incomplete set stay here too, in their input order.
    StringList leftOver;
};

TEST(KTLEncInputSet, FindsSetsByChannelKeys) {
    const Case cases[] = {
        {"layout 15 via .L.",
         15,
         0,
         {"Film.L.wav", "Film.R.wav", "Film.Ls.wav", "Film.Rs.wav"},
         {{{"Film.L.wav", "Film.R.wav", "Film.Ls.wav", "Film.Rs.wav"}, "Film"}},
         {}},
        {"suffix with a dot joins the name",
         2,
         0,
         {"Film_L_mix.wav", "Film_R_mix.wav"},
         {{{"Film_L_mix.wav", "Film_R_mix.wav"}, "Filmmix"}},
         {}},
        {"keys ignore case, names keep theirs",
         2,
         0,
         {"film.l.WAV", "FILM.R.wav"},
         {{{"film.l.WAV", "FILM.R.wav"}, "film"}},
         {}},
        {"no delimiter before, at the start only", 2, 0, {"R.wav", "L.wav"}, {{{"L.wav", "R.wav"}, ""}}, {}},
        {"LFE named LF", 5, 0, {"Mix.C.wav", "Mix.LF.wav"}, {{{"Mix.C.wav", "Mix.LF.wav"}, "Mix"}}, {}},
        {"LFE named SW",
         9,
         0,
         {"Mix-L-a.wav", "Mix-R-a.wav", "Mix-SW-a.wav"},
         {{{"Mix-L-a.wav", "Mix-R-a.wav", "Mix-SW-a.wav"}, "Mixa"}},
         {}},
        {"Cs named S",
         10,
         0,
         {"A L x.aif", "A R x.aif", "A S x.aif"},
         {{{"A L x.aif", "A R x.aif", "A S x.aif"}, "Ax"}},
         {}},
        {"layout 21 needs a Cs file with exact 0",
         21,
         0,
         {"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav", "M.Cs.wav"},
         {{{"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav", "M.Cs.wav"}, "M"}},
         {}},
        {"layout 21 without Cs and exact 0 is incomplete",
         21,
         0,
         {"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav"},
         {},
         {"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav"}},
        {"layout 21 with exact 1 needs six",
         21,
         1,
         {"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav"},
         {{{"M.L.wav", "M.R.wav", "M.Ls.wav", "M.Rs.wav", "M.C.wav", "M.LFE.wav"}, "M"}},
         {}},
        {"two sets and a stray file",
         2,
         0,
         {"Film.L.wav", "Trailer.L.wav", "notes.txt", "Trailer.R.wav", "Film.R.wav"},
         {{{"Film.L.wav", "Film.R.wav"}, "Film"}, {{"Trailer.L.wav", "Trailer.R.wav"}, "Trailer"}},
         {"notes.txt"}},
        {"a missing channel reports nothing",
         2,
         0,
         {"Film.L.wav", "Film.X.wav"},
         {},
         {"Film.L.wav", "Film.X.wav"}},
    };
    for (const Case& c : cases) {
        KTLEncInputSet sets;
        // An assertion here ends the whole test, because the results of a case mean nothing
        // without its layout; the checks below let later cases run.
        ASSERT_EQ(sets.setChLayout(c.layout, c.exact), 0) << c.what;
        // enumerate takes the files it uses out of the list it is given, so it works on a copy and
        // the table stays constant.
        StringList files = c.files;
        std::vector<FoundSet> found;
        EXPECT_EQ(sets.enumerate(&found, files, collect), 0) << c.what;
        EXPECT_EQ(found, c.sets) << c.what;
        EXPECT_EQ(files, c.leftOver) << c.what;
    }
}

TEST(KTLEncInputSet, LayoutCodesAndCallback) {
    KTLEncInputSet sets;
    EXPECT_EQ(sets.setChLayout(0, 0), 1);
    EXPECT_EQ(sets.setChLayout(32, 0), 1);
    StringList files = {"L.wav", "R.wav"};
    std::vector<FoundSet> found;
    // No valid layout: nothing is found, every file is left over.
    EXPECT_EQ(sets.enumerate(&found, files, collect), 0);
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(files.size(), 2u);
    // The missing callback is reported as 2 even though no valid layout is set, so this result
    // does not depend on one.
    EXPECT_EQ(sets.enumerate(&found, files, nullptr), 2);
}

TEST(KTLEncInputSet, DisplayNames) {
    KTLEncInputSet sets;
    ASSERT_EQ(sets.setChLayout(3, 0), 0);
    StringList names;
    EXPECT_EQ(sets.getChIdNames(names), 0);
    EXPECT_EQ(names, (StringList{"Left", "Right", "Left Surround", "Right Surround", "Center",
                                 "Low Frequency Effects"}));
    ASSERT_EQ(sets.setChLayout(29, 0), 0);
    // Emptied so that the size checked below counts the names of layout 29 alone.
    names.clear();
    // A nonzero result does not mean an empty list: the names that exist are still delivered.
    EXPECT_EQ(sets.getChIdNames(names), 5);
    EXPECT_EQ(names.size(), 6u); // Lhs and Rhs have none
}

TEST(KTLEncInputSet, CaseInsensitiveSearch) {
    // The result is a zero-based index: "Film" fills 0 to 3, so the dot that starts the match is
    // at 4.
    EXPECT_EQ(substr_ci("Film.l.wav", ".L."), 4);
    EXPECT_EQ(substr_ci("Film.wav", ".L."), -1);
    EXPECT_EQ(substr_ci("abc", ""), 0);
    EXPECT_EQ(substr_ci("ab", "abc"), -1);
    EXPECT_TRUE(compareChar_ci('a', 'A'));
    EXPECT_FALSE(compareChar_ci('a', 'b'));
}

} // namespace

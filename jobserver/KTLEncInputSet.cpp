/*
 * Groups the file names of a folder into sets with one file per channel of a layout. setChLayout()
 * comes first and turns a layout code into channel ids. enumerate() then puts delimiters around
 * the ids, looks for a name holding the first channel's key, derives the other channels' names
 * from it and looks them up without regard to case. A complete set leaves the caller's list and
 * goes to the callback; names still listed at the end belong to no set found.
 */
#include "jobserver/internal/KTLEncInputSet.h"

#include <algorithm>
#include <cctype>

namespace {

// Channel identifiers of each layout code, each followed by one blank.
const char* const chIdTbl[32] = {
    "Undefined",
    "C ",
    "L R ",
    "L R Ls Rs C LFE ",
    "C ",
    "C LFE ",
    "Lt Rt ",
    "L R ",
    "Lt Rt LFE ",
    "L R LFE ",
    "L R Cs ",
    "L R C ",
    "L R LFE Cs ",
    "L R C LFE ",
    "L R C Cs ",
    "L R Ls Rs ",
    "L R C LFE Cs ",
    "L R Ls Rs LFE ",
    "L R Ls Rs C ",
    "L R Ls Rs C LFE ",
    "L R Ls Rs C ",
    "L R Ls Rs C LFE ",
    "L R Ls Rs C Cs ",
    "L R Ls Rs C LFE Cs ",
    "L R Lss Rss C Lsr Rsr ",
    "L R Ls Rs C LFE Lw Rw ",
    "L R Ls Rs C LFE Cs Oh ",
    "L R Ls Rs C LFE Cs Ch ",
    "L R Ls Rs C LFE Lsr Rsr ",
    "L R Ls Rs C LFE Lhs Rhs ",
    "L R Ls Rs C LFE Lh Rh ",
    "L R Lss Rss C LFE Lsr Rsr ",
};

// Identifier and display name, searched in this order. Lhs and Rhs have none.
const char* const chNameTbl[][2] = {
    {"L", "Left"},
    {"R", "Right"},
    {"C", "Center"},
    {"LFE", "Low Frequency Effects"},
    {"Ls", "Left Surround"},
    {"Rs", "Right Surround"},
    {"Cs", "Center Surround"},
    {"Lss", "Left Side Surround"},
    {"Rss", "Right Side Surround"},
    {"Lsr", "Left Surround Rear"},
    {"Rsr", "Right Surround Rear"},
    {"Lt", "Left Total"},
    {"Rt", "Right Total"},
    {"Lw", "Left Wide"},
    {"Rw", "Right Wide"},
    {"Lh", "Left High"},
    {"Rh", "Right High"},
    {"Oh", "Overhead"},
    {"Ch", "Center High"},
};

// Delimiters around an identifier; the final zero means no delimiter (only before a key).
const char delimiterTbl[] = {'.', '_', ' ', '-', '\0'};
// Only the first four delimiters may follow an id, so the zero entry is never used there.
constexpr int kAfterDelimiters = 4;

// Whether name equals expected ignoring case.
bool equalsIgnoringCase(const std::string& name, const std::string& expected) {
    // With equal sizes, a match at position 0 covers the whole name.
    return name.size() == expected.size() && substr_ci(name, expected) == 0;
}

} // namespace

// The casts are needed because toupper is undefined for negative char values, which bytes of
// non-ASCII names can be.
bool compareChar_ci(char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// Returns the position of the first match, or -1: ".L." is found in "Mix.l.wav" at 3. An empty
// pattern matches at 0.
long substr_ci(const std::string& text, const std::string& pattern) {
    if (pattern.empty()) return 0;
    if (pattern.size() > text.size()) return -1;
    for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
        size_t j = 0;
        while (j < pattern.size() && compareChar_ci(text[i + j], pattern[j]))
            ++j;
        if (j == pattern.size()) return long(i);
    }
    return -1;
}

KTLEncInputSet::KTLEncInputSet()
    : layoutCode(0), exactChCount(0), lfeAltIds{"LF", "SW"}, csAltIds{"S"}, setChCount(0) {}

// Accepts 1 to 31; entry 0 of the table is no layout. A refused code leaves the current layout as
// it was.
int KTLEncInputSet::setChLayout(int code, int exact) {
    if (code < 1 || code > 31) return 1;
    layoutCode = code;
    exactChCount = exact;
    setChIdVec();
    return 0;
}

// Each id ends at a blank and text after the last blank is dropped, so table entries must end with
// one. Codes 20 and 21 gain Cs unless an exact count is asked for: code 20 then gives L, R, Ls,
// Rs, C and Cs.
void KTLEncInputSet::setChIdVec() {
    std::string ids = chIdTbl[layoutCode];
    if ((layoutCode == 20 || layoutCode == 21) && exactChCount == 0) ids += "Cs ";
    chIds.clear();
    size_t start = 0;
    for (size_t blank = ids.find(' '); blank != std::string::npos; blank = ids.find(' ', start)) {
        chIds.push_back(ids.substr(start, blank - start));
        start = blank + 1;
    }
}

// For id L, the delimiters '.' and '_' give the key ".L_"; a zero before gives "L_".
void KTLEncInputSet::setChIdKeyVec(char before, char after) {
    auto keysOf = [&](const StringList& ids, StringList& keys) {
        keys.clear();
        for (const std::string& id : ids) {
            std::string key;
            if (before != '\0') key += before;
            key += id;
            key += after;
            keys.push_back(key);
        }
    };
    keysOf(chIds, chKeys);
    keysOf(lfeAltIds, lfeAltKeys);
    keysOf(csAltIds, csAltKeys);
}

// Only the first match within each name is considered. chKeys must not be empty, which enumerate()
// ensures by returning early when there are no ids.
long KTLEncInputSet::findCh0File(const StringList& files, size_t from, long& keyPos) const {
    for (size_t i = from; i < files.size(); ++i) {
        keyPos = substr_ci(files[i], chKeys.front());
        if (keyPos >= 0) return long(i);
    }
    return -1;
}

// "Mix_L_take2.wav" with key "_L_" at 3 gives base "Mix" and suffix "take2.wav". The right channel
// is then expected as "Mix_R_take2.wav", and the set is named "Mixtake2", without the extension.
void KTLEncInputSet::setChSetVec(const std::string& firstFile, unsigned long keyPos) {
    setChCount = int(chKeys.size());
    setBase = firstFile.substr(0, keyPos);
    setSuffix = firstFile.substr(keyPos + chKeys.front().size());
    setFiles.clear();
    setFiles.push_back(firstFile);
    for (size_t c = 1; c < chKeys.size(); ++c)
        setFiles.push_back(setBase + chKeys[c] + setSuffix);
    setName = setBase;
    const size_t dot = setSuffix.rfind('.');
    if (dot != std::string::npos) setName += setSuffix.substr(0, dot);
}

bool KTLEncInputSet::searchChSetFiles(const StringList& files) {
    // Replaces the expected name of channel c by the folder's spelling; false when absent.
    auto find = [&](size_t c, const std::string& expected) {
        for (const std::string& f : files) {
            if (equalsIgnoringCase(f, expected)) {
                setFiles[c] = f;
                return true;
            }
        }
        return false;
    };
    bool complete = true;
    for (size_t c = 0; c < setFiles.size() && complete; ++c) {
        if (find(c, setFiles[c])) continue;
        // Only LFE and Cs have other spellings: if "Mix.LFE.wav" is absent, "Mix.LF.wav" and then
        // "Mix.SW.wav" are tried. The first channel not found ends the search.
        const StringList* alt = chIds[c] == "LFE" ? &lfeAltKeys : chIds[c] == "Cs" ? &csAltKeys : nullptr;
        bool found = false;
        for (size_t a = 0; alt != nullptr && a < alt->size() && !found; ++a)
            found = find(c, setBase + (*alt)[a] + setSuffix);
        complete = found;
    }
    return complete;
}

// The comparison is exact, case included. That works for complete sets because searchChSetFiles()
// has replaced the expected names by the folder's own spelling.
bool eraseFirstEqual(StringList& list, const std::string& entry) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

int KTLEncInputSet::removeVecEntry(StringList& list, const std::string& entry) {
    return eraseFirstEqual(list, entry) ? 0 : 3;
}

// Tries 5 delimiters before the id with 4 after it. Files taken by an earlier pair are gone for
// later ones, so the order of delimiterTbl decides which set wins. Without a callback it returns 2
// and leaves the list untouched; without a layout it returns 0.
int KTLEncInputSet::enumerate(void* owner, StringList& files, InputSetCallback callback) {
    if (callback == nullptr) return 2;
    if (chIds.empty()) return 0;
    for (char before : delimiterTbl) {
        for (int a = 0; a < kAfterDelimiters; ++a) {
            setChIdKeyVec(before, delimiterTbl[a]);
            size_t index = 0;
            for (;;) {
                long keyPos = -1;
                const long found = findCh0File(files, index, keyPos);
                if (found < 0) break;
                index = size_t(found) + 1;
                // Without a delimiter before it, the key must open the name.
                if (before == '\0' && keyPos != 0) continue;
                setChSetVec(files[size_t(found)], static_cast<unsigned long>(keyPos));
                if (searchChSetFiles(files)) {
                    for (const std::string& f : setFiles)
                        removeVecEntry(files, f);
                    callback(owner, setFiles, setName);
                    // Removing the set shifted the positions, so the search restarts at the front.
                    // It still ends, because each complete set shortens the list.
                    index = 0;
                }
                setFiles.clear();
            }
        }
    }
    return 0;
}

// Appends to out without clearing it. Ids without a name are skipped and make the result 5, yet
// the others are still added: code 29 gives six names for its eight ids.
int KTLEncInputSet::getChIdNames(StringList& out) const {
    int rc = 0;
    for (const std::string& id : chIds) {
        bool named = false;
        for (const auto& pair : chNameTbl) {
            if (id == pair[0]) {
                out.push_back(pair[1]);
                named = true;
                break;
            }
        }
        if (!named) rc = 5;
    }
    return rc;
}

// Input-set discovery: which mono sound files of a folder belong together as the channels of
// one encode, judged from their names alone.
//
// Every file of a set has the same name except for a channel identifier ("L", "R", "LFE" ...)
// standing between delimiters ('.', '_', ' ', '-', or none before it at the start of the name):
// Film.L.wav, Film.R.wav. enumerate() reports each complete set to a callback, with the file
// names in the layout's channel order, and removes the names it used from the caller's list,
// so that the names left over belong to no set. Nothing is opened or read. No errors are raised:
// an unknown layout finds no set, an incomplete set is simply not reported.
#pragma once

#include <string>
#include <vector>

using StringList = std::vector<std::string>;

// Called once per complete set: the owner given to enumerate, the set's file names (without
// folder) in channel order, and the set name.
using InputSetCallback = void (*)(void* owner, const StringList& setFiles, std::string setName);

class KTLEncInputSet {
  public:
    KTLEncInputSet();

    // 1 when the code is not 1-31 (nothing changes); otherwise stores both and rebuilds the
    // channel identifiers. exactChCount 0 makes layouts 20 and 21 also need a Cs file.
    int setChLayout(int code, int exactChCount);
    // Finds every set among files and reports it; used names leave files. 2 without a callback.
    int enumerate(void* owner, StringList& files, InputSetCallback callback);
    // Appends the display name of each channel identifier; 0 when all have one, else 5.
    int getChIdNames(StringList& out) const;

    const StringList& getChIds() const { return chIds; }

  private:
    void setChIdVec();
    void setChIdKeyVec(char before, char after);
    // Index of the first file from `from` on holding the first key; -1 when none. keyPos gets
    // the key's position in that name.
    long findCh0File(const StringList& files, size_t from, long& keyPos) const;
    void setChSetVec(const std::string& firstFile, unsigned long keyPos);
    // True when every channel found its file in files (the folder's own spelling is kept).
    bool searchChSetFiles(const StringList& files);
    static int removeVecEntry(StringList& list, const std::string& entry);

    int layoutCode;   // 1-31; 0 until set
    int exactChCount; // see setChLayout
    StringList chIds;
    StringList chKeys;
    StringList lfeAltIds;
    StringList lfeAltKeys;
    StringList csAltIds;
    StringList csAltKeys;
    StringList setFiles;
    int setChCount;
    std::string setBase;
    std::string setSuffix;
    std::string setName;
};

// Position of the first case-insensitive occurrence of pattern in text, or -1; an empty
// pattern is found at 0.
long substr_ci(const std::string& text, const std::string& pattern);
bool compareChar_ci(char a, char b);
// Removes the first entry exactly equal to entry; false when there is none.
bool eraseFirstEqual(StringList& list, const std::string& entry);

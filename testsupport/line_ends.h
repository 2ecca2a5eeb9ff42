// Texts in each of the three line-end forms a configuration file may use: a test writes its
// text with line feeds and turns it into the others.
#pragma once

#include <string>

namespace lineends {

struct Form {
    const char* name;
    const char* eol;
};
inline constexpr Form kForms[] = {{"LF", "\n"}, {"CRLF", "\r\n"}, {"CR", "\r"}};

// The same text with every line feed turned into eol.
inline std::string With(const std::string& text, const std::string& eol) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

} // namespace lineends

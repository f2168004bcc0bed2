// Small text helpers shared by every folder: ASCII case, blanks, splitting,
// and hiding the password of a URL before it is shown anywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hx {

// ASCII lower case; other bytes are kept.
std::string ToLower(std::string_view s);
// Equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);
// Without leading and trailing blanks (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// The pieces between the separators; an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::vector<std::string_view> Split(std::string_view s, char sep);

// A URL ("scheme://user:password@host/...") with the password of its user
// information shown as "***"; any other text comes back unchanged. Used for
// every URL that may reach an error text, a log line, a usage listing or a
// report.
std::string RedactUrlPassword(std::string_view url);

// Appends `s` as a JSON string: quotes, backslashes and control characters
// escaped (short forms where JSON has them, \u00XX otherwise), every other
// byte as it is.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace hx

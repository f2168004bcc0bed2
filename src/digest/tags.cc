#include "digest/tags.h"

#include "digest/text.h"

namespace hx::digest {

std::string ReduceTagText(std::string_view text, bool numbers) {
  std::string out;
  if (!numbers) {
    out.reserve(text.size());
    bool gap = false;
    for (char ch : text) {
      const uint8_t c = static_cast<uint8_t>(ch);
      if (IsWordByte(c)) {
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += Lower(c);
      } else {
        gap = true;
      }
    }
    if (gap && !out.empty()) out += '_';
    return out;
  }

  size_t n = 0;
  while (n < text.size() &&
         (IsWordByte(static_cast<uint8_t>(text[n])) || text[n] == ':' || text[n] == '='))
    ++n;
  if (n == 0 || IsDigit(static_cast<uint8_t>(text[0]))) return out;
  out.reserve(n + 1);
  bool all_hex = true;
  size_t first_digit = n;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    out += (c == ':' || c == '=') ? '_' : Lower(c);
    if (!IsHex(c)) all_hex = false;
    if (first_digit == n && IsDigit(c)) first_digit = i;
  }
  if (all_hex && n > 3) return {};

  size_t cut = n;
  if (first_digit < n) {
    cut = first_digit;
    while (cut > 0 && IsLowerHexLetter(static_cast<uint8_t>(out[cut - 1]))) --cut;
  } else {
    size_t k = n;
    while (k > 0 && IsLowerHexLetter(static_cast<uint8_t>(out[k - 1]))) --k;
    if (n - k >= 4) cut = k;
  }
  if (cut == n) return out;
  out.resize(cut);
  while (!out.empty() && out.back() == '_') out.pop_back();
  if (out.empty()) return out;
  out += '_';
  return out;
}

void ReadTags(std::string_view body, bool closed, char name_delim, char tag_delim,
              bool name_numbers, bool value_numbers, std::vector<Tag>& out) {
  std::string_view area = body;
  if (closed && !area.empty() && IsSpace(static_cast<uint8_t>(area.back()))) area.remove_suffix(1);
  size_t p = 0;
  while (p < area.size()) {
    const size_t d = area.find(name_delim, p);
    if (d == std::string_view::npos || d == p) return;
    if (d + 1 < area.size() && area[d + 1] == name_delim) {
      p = d + 2;
      continue;
    }
    size_t name_start = d;
    while (name_start > p && IsWordByte(static_cast<uint8_t>(area[name_start - 1]))) --name_start;
    if (name_start == d) {
      p = d + 1;
      continue;
    }
    const size_t value_start = d + 1;
    size_t value_end = area.find(tag_delim, value_start);
    if (value_end == std::string_view::npos) value_end = area.size();
    if (value_end > value_start) {
      std::string name = ReduceTagText(area.substr(name_start, d - name_start), name_numbers);
      std::string value =
          ReduceTagText(area.substr(value_start, value_end - value_start), value_numbers);
      if (!name.empty() && !value.empty()) out.push_back(Tag{std::move(name), std::move(value)});
    }
    // Always past the delimiter, so the search ends.
    p = value_end;
  }
}

}  // namespace hx::digest

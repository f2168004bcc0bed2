// Tags written in query comments: "/* app=web node=db-12 */".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "digest/digest.h"

namespace hx::digest {

// Reduces a tag name or value. Without `numbers`: letters lower-cased, digits
// and "_" kept, every run of other bytes becomes one "_" (none at the start).
// With `numbers`: only the leading run of letters, digits, "_", ":" and "="
// counts (":" and "=" become "_"); it is empty when it starts with a digit or
// is all hexadecimal and longer than 3; otherwise it is cut before its first
// digit (and the hexadecimal letters just before it), or, without digits,
// before a final run of at least 4 hexadecimal letters, and a cut value ends
// with one "_". A cut that leaves nothing gives the empty text.
std::string ReduceTagText(std::string_view text, bool numbers);

// Reads the tags of one comment body (the bytes between "/*" and "*/") into
// `out`. `closed`: the comment ended with "*/".
void ReadTags(std::string_view body, bool closed, char name_delim, char tag_delim,
              bool name_numbers, bool value_numbers, std::vector<Tag>& out);

}  // namespace hx::digest

// The digest scanner behind Digester::Digest.
#pragma once

#include <cstdint>
#include <string_view>

#include "digest/digest.h"

namespace hx::digest {

// What one call reads besides its text and flags.
struct ScanSettings {
  uint32_t max_length = kDefaultMaxLength;
  char name_delim = '=';
  char tag_delim = ' ';
  // Column-strip expressions; null when absent.
  const re2::RE2* insert_re = nullptr;
  const re2::RE2* select_re = nullptr;
  const re2::RE2* update_re = nullptr;
};

DigestResult Scan(std::string_view query, SqlDigestFlags flags, const ScanSettings& settings);

}  // namespace hx::digest

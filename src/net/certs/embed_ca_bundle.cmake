# Writes a C++ source that holds the certificate blocks of a PEM bundle.
#   cmake -DIN=<bundle.pem> -DOUT=<source.cc> -P embed_ca_bundle.cmake
# Only "-----BEGIN CERTIFICATE-----" ... "-----END CERTIFICATE-----" blocks are
# kept, each followed by one newline; comments and other text are dropped.
if(NOT IN OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DIN=bundle.pem -DOUT=source.cc -P embed_ca_bundle.cmake")
endif()

file(READ "${IN}" text)
string(REPLACE "\r" "" text "${text}")
# Base64 has no "-", so a block runs up to the first END line after its BEGIN line.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----\n[^-]+-----END CERTIFICATE-----" blocks
       "${text}")
list(LENGTH blocks count)
if(count EQUAL 0)
  message(FATAL_ERROR "${IN}: no certificate blocks")
endif()

# One raw literal per certificate; the compiler joins adjacent literals.
set(literals "")
foreach(block IN LISTS blocks)
  string(APPEND literals "    R\"pem(${block}\n)pem\"\n")
endforeach()

set(source "// Generated from ${IN} by embed_ca_bundle.cmake; do not edit.
// ${count} certificates.
#include <string_view>

namespace hx::net::internal {

std::string_view EmbeddedCaBundlePem();

namespace {
constexpr char kPem[] =
${literals};
}  // namespace

std::string_view EmbeddedCaBundlePem() { return {kPem, sizeof(kPem) - 1}; }

}  // namespace hx::net::internal
")

file(WRITE "${OUT}" "${source}")

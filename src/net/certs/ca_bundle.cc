#include "net/certs/ca_bundle.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace hx::net {

namespace internal {
std::string_view EmbeddedCaBundlePem();  // generated at build time
}  // namespace internal

std::string_view BuiltinCaBundlePem() { return internal::EmbeddedCaBundlePem(); }

Result<int> CountCertificates(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(INT_MAX)) return Fail("invalid PEM");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Fail("invalid PEM");
  int count = 0;
  for (;;) {
    size_t before = BIO_ctrl_pending(bio.get());
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      X509_free(cert);
      ++count;
      continue;
    }
    // No further BEGIN line means the end of the text; any other failure is
    // one bad block, already consumed, so reading goes on after it.
    unsigned long err = ERR_peek_last_error();
    bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (at_end || BIO_ctrl_pending(bio.get()) >= before) break;
  }
  if (count == 0) return Fail("invalid PEM");
  return count;
}

CaRootCerts::CaRootCerts(std::function<std::string_view()> source) : source_(std::move(source)) {}

const std::string& CaRootCerts::Load() {
  MutexLock lock(mu_);
  if (!loaded_) {
    std::string_view pem = source_();
    if (!CountCertificates(pem)) throw Panic("invalid PEM");
    pem_.assign(pem);
    loaded_ = true;
  }
  return pem_;
}

const std::string& LoadCaRootCerts() {
  static CaRootCerts builtin(BuiltinCaBundlePem);
  return builtin.Load();
}

}  // namespace hx::net

/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts the one context that
 * update() feeds and finishHex() finalizes, so no bytes may be added after that.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "base/text.h"
#include "os/sha256.h"

namespace zarmo::os {

struct SHA256::Impl {
  EVP_MD_CTX* context = nullptr;
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  impl_->context = EVP_MD_CTX_new();
  if (impl_->context == nullptr || EVP_DigestInit_ex(impl_->context, EVP_sha256(), nullptr) != 1) {
    std::terminate();  // only when OpenSSL cannot allocate: nothing sensible is left to do
  }
}

SHA256::~SHA256() { EVP_MD_CTX_free(impl_->context); }

void SHA256::update(std::string_view bytes) {
  EVP_DigestUpdate(impl_->context, bytes.data(), bytes.size());
}

std::string SHA256::finishHex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->context, out, &length);
  // Only the first length bytes of out are set: 32 for SHA-256, hence 64 characters.
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), length));
}

}  // namespace zarmo::os

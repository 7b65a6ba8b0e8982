#include <windows.h>
#include <bcrypt.h>

#include <exception>

#include "base/text.h"
#include "os/sha256.h"

namespace zarmo::os {

namespace {

// The algorithm provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      handle = nullptr;
    }
    return handle;
  }();
  return provider;
}

}  // namespace

struct SHA256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

SHA256::SHA256() : impl_(std::make_unique<Impl>()) {
  if (sha256Provider() == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    std::terminate();  // only when the system cannot allocate: nothing sensible is left to do
  }
}

SHA256::~SHA256() {
  if (impl_->hash != nullptr) BCryptDestroyHash(impl_->hash);
}

void SHA256::update(std::string_view bytes) {
  while (!bytes.empty()) {
    ULONG chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk,
                   0);
    bytes.remove_prefix(chunk);
  }
}

std::string SHA256::finishHex() {
  unsigned char out[32];
  BCryptFinishHash(impl_->hash, out, sizeof out, 0);
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace zarmo::os

// Streaming SHA-256 (OpenSSL natively, BCrypt on Windows).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zarmo::os {

class SHA256 {
 public:
  SHA256();
  ~SHA256();
  SHA256(const SHA256&) = delete;
  SHA256& operator=(const SHA256&) = delete;

  void update(std::string_view bytes);
  // 64 lower-case hexadecimal characters. Call once.
  std::string finishHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarmo::os

namespace zarmo {

// SHA-256 of a byte string as 64 lower-case hexadecimal characters: every content comparison of the
// program compares these texts byte for byte.
std::string digest(std::string_view bytes);

}  // namespace zarmo

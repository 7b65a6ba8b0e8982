// Streaming SHA-256 (OpenSSL natively, BCrypt on Windows).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zarmo::os {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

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

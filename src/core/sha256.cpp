/*
 * Hashes a byte string with OpenSSL's SHA-256 and spells the 32-byte digest as 64 lower-case hex
 * digits.
 */
#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::core {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure reported by the digest call becomes a std::runtime_error.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first, so the byte 0xA7 becomes "a7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace velmora::core

/*
 * Turns random bytes from OpenSSL into tokens, ids and activation codes, and hashes texts and
 * passwords. The makers draw through randomBytes, so a failing generator throws before a
 * predictable value can leave. Digests and derived keys come back as raw bytes that may include
 * zeros, so they must be handled by length, not as C strings.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace devcloud {

std::string randomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the random generator failed");
  }
  return bytes;
}

std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so a byte of 0x80 or more cannot shift to a negative index: 0xA7 gives 10 and 7, the
  // text "a7".
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 0x0f];
  }
  return hex;
}

std::string newToken() { return toHex(randomBytes(32)); }

std::string newId() {
  std::string bytes = randomBytes(16);
  // Byte 6 opens the third group, byte 8 the fourth: 0xC7 becomes 0x47, its first digit the
  // version 4, and 0xFF becomes 0xBF, its top bits the variant 10.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = toHex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string newActivationCode() {
  // 32 symbols, so every random byte maps without bias; 10 symbols carry 50 bits.
  static const char alphabet[] = "ABCDEFGHJKMNPQRSTVWXYZ0123456789";
  std::string code;
  // The mask keeps the index in 0 to 31 and fits only an alphabet of 32: byte 200 gives 8, the
  // letter J.
  for (unsigned char byte : randomBytes(10)) code += alphabet[byte & 31];
  return code;
}

std::string sha256(std::string_view text) {
  // Every request hashes its token: the digest is looked up in the provider once, not at every call.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // Without a fetched digest the built-in one gives the same result.
  const EVP_MD* const digestType = fetched ? fetched : EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, digestType, nullptr) != 1) {
    throw std::runtime_error("hashing failed");
  }
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
  // The size of this buffer sets the length of the derived key. Checking a password needs the salt
  // and iteration count its hash was made with.
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha256(), static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1) {
    throw std::runtime_error("password hashing failed");
  }
  return key;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Sizes go first: CRYPTO_memcmp reads a.size() bytes from both sides and would run past a
  // shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace devcloud

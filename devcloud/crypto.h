// Randomness, hashing and comparisons that guard devcloud's credentials.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace devcloud {

// Random bytes from OpenSSL's generator; throws std::runtime_error when it fails.
std::string randomBytes(std::size_t count);

// Lower-case hex text of the bytes.
std::string toHex(std::string_view bytes);

// A fresh bearer token: 32 random bytes as 64 hex characters.
std::string newToken();

// A fresh random identifier in the 8-4-4-4-12 hex layout (version 4).
std::string newId();

// A fresh activation code: 10 characters from an alphabet without look-alike letters.
std::string newActivationCode();

// SHA-256 of the text (32 raw bytes); tokens and codes are stored only as this digest.
std::string sha256(std::string_view text);

// PBKDF2-HMAC-SHA256 of the password with the salt (32 raw bytes).
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations);

// Equality of two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Iterations used for new password hashes.
constexpr int kPasswordIterations = 200000;

}  // namespace devcloud

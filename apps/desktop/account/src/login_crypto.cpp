// PKCE, the public key text and the device-proof signature, over OpenSSL 3.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <memory>

#include "ledgrove/account/device_login.hpp"

namespace ledgrove::desktop::account {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Takes the 32-byte seed as the raw Ed25519 private key, from which OpenSSL derives the public
// half. The result is null on failure, so callers test it before use.
Pkey ed25519_from_seed(std::span<const std::uint8_t, 32> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

// Writes unpadded base64url: three bytes become four characters, and a tail of one or two bytes
// becomes two or three. The single byte 0xFF is shifted to 0xFF0000, giving indexes 63 and 48, so
// the text is "_w".
std::string base64url(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 32 bytes give 43 characters, 44 give 59 and 64 give
  // 86.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Hashes the verifier's characters as they stand, without decoding them first. The 32-byte digest
// makes every successful result 43 characters long.
std::expected<std::string, AccountCode> derive_pkce_challenge(std::string_view verifier) {
  if (verifier.size() < 43 || verifier.size() > 128) return std::unexpected(AccountCode::PkceInvalid);
  for (char c : verifier) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
    if (!ok) return std::unexpected(AccountCode::PkceInvalid);
  }
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

std::expected<std::string, AccountCode> encode_public_key(std::span<const std::uint8_t, 32> seed) {
  Pkey key = ed25519_from_seed(seed);
  if (!key) return std::unexpected(AccountCode::KeyEncodingFailed);
  // With a null output this call only measures. An Ed25519 public key in this DER form is a
  // 12-byte prefix and the 32-byte key, so any length but 44 is refused before the fixed array is
  // written.
  int length = i2d_PUBKEY(key.get(), nullptr);
  if (length != 44) return std::unexpected(AccountCode::KeyEncodingFailed);
  std::array<std::uint8_t, 44> der{};
  // i2d_PUBKEY moves the pointer it is given past the bytes it wrote, so it gets this copy and not
  // the array's own address.
  unsigned char* out = der.data();
  if (i2d_PUBKEY(key.get(), &out) != 44) return std::unexpected(AccountCode::KeyEncodingFailed);
  return base64url(der);
}

std::expected<std::string, AccountCode> sign_device_proof(std::span<const std::uint8_t, 32> seed,
                                                          std::string_view message) {
  Pkey key = ed25519_from_seed(seed);
  if (!key) return std::unexpected(AccountCode::KeyEncodingFailed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL rejects a named
  // digest for such keys.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return std::unexpected(AccountCode::KeyEncodingFailed);
  std::array<std::uint8_t, 64> signature{};
  // Goes in as the room available and comes back as the bytes written, hence the check against 64
  // afterwards.
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != 64)
    return std::unexpected(AccountCode::KeyEncodingFailed);
  return base64url(signature);
}

std::string format_device_proof(std::string_view attempt_id, std::string_view root, std::string_view installation_id,
                                std::string_view public_key, std::string_view challenge, std::string_view state,
                                std::string_view callback_url) {
  // Prefix, field order and separator all shape the resulting bytes, so a change to any of them
  // breaks signatures made over this text. An empty field still leaves its bar, which keeps the
  // later fields in position.
  std::string message = "ledgrove-device-approval-v1";
  for (std::string_view field : {attempt_id, root, installation_id, public_key, challenge, state, callback_url}) {
    message += '|';
    message += field;
  }
  return message;
}

}  // namespace ledgrove::desktop::account

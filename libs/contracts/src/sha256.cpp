#include "ledgrove/contracts/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace ledgrove::contracts {
namespace {

// The digest context fails only when OpenSSL cannot allocate or its default provider is missing;
// neither depends on the bytes hashed, and like exhausted memory both end the process.
void require(int ok) {
  if (ok != 1) std::abort();
}

// Fetched once: an implicit fetch on every initialisation costs more than hashing a short text.
const EVP_MD* sha256_method() {
  static EVP_MD* const method = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return method;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  if (state_->context == nullptr) std::abort();
  require(EVP_DigestInit_ex(state_->context, sha256_method(), nullptr));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  require(EVP_DigestUpdate(state_->context, data, size));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_DigestFinal_ex(state_->context, digest.data(), &length));
  if (length != digest.size()) std::abort();
  // Ready for another message, so a finished hasher is never left in an unusable state.
  require(EVP_DigestInit_ex(state_->context, sha256_method(), nullptr));
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  require(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr));
  if (length != digest.size()) std::abort();
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    hex.push_back(kHexDigits[byte >> 4]);
    hex.push_back(kHexDigits[byte & 0x0F]);
  }
  return hex;
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

}  // namespace ledgrove::contracts

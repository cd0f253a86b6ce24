/*
 * Issues, looks up and withdraws the tokens that callers of the local API present. A fresh random
 * secret goes out as Base64url text, while the registry keeps its SHA-256 digest, root and scopes
 * under a separately drawn id. A lookup decodes the presented text, hashes it and compares the
 * digest with the records; withdrawal goes by id and needs no secret. When the registry's lock is
 * poisoned, issuing reports an error, a lookup finds nobody and both removals do nothing.
 */
#include "ledgrove/desktop/state/api_tokens.hpp"

#include <algorithm>

#include "ledgrove/desktop/state/random_text.hpp"
#include "ledgrove/platform/random.hpp"
#include "ledgrove/platform/secret_bytes.hpp"

namespace ledgrove::desktop {
namespace {

bool has_repeat(std::span<const LocalApiScope> scopes) {
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    // The search starts one past the current scope, so a scope is not matched with itself: for [a,
    // b, a] the first round finds the third entry.
    if (std::find(scopes.begin() + static_cast<std::ptrdiff_t>(i) + 1, scopes.end(), scopes[i]) != scopes.end()) {
      return true;
    }
  }
  return false;
}

contracts::Sha256Digest digest_of(std::span<const std::uint8_t> bytes) {
  contracts::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  return hash.finish();
}

bool same_digest(const contracts::Sha256Digest& a, const contracts::Sha256Digest& b) noexcept {
  std::uint8_t difference = 0;
  // Differences are collected over the full digest instead of returning at the first one, so the
  // time taken does not tell how many leading bytes agreed.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

StateResult<IssuedApiToken> issue_api_token(ApiTokenRegistry& registry, std::string_view root,
                                            std::span<const LocalApiScope> scopes) {
  if (root.empty() || scopes.empty() || has_repeat(scopes)) {
    return std::unexpected(StateCode::ApiTokenRequestInvalid);
  }
  // The secret lives only in this zeroing buffer and in the text handed out.
  platform::SecretBytes secret(kApiTokenBytes);
  // Both random draws come before the registry is touched, so a failing generator leaves no record
  // behind.
  if (!platform::fill_random(secret.span())) return std::unexpected(StateCode::RandomUnavailable);
  auto token_id = draw_random_text(kApiTokenIdBytes);
  if (!token_id) return std::unexpected(token_id.error());

  ApiTokenRecord record{
      .root = std::string(root),
      .scopes = std::vector<LocalApiScope>(scopes.begin(), scopes.end()),
      .token_digest = digest_of(secret.span()),
  };
  {
    auto records = registry.records().lock();
    if (!records) return std::unexpected(StateCode::ApiTokenRegistryUnavailable);
    (*records)->insert_or_assign(*token_id, std::move(record));
  }
  platform::SecretBytes text;
  text.reserve(kBearerTokenLength);
  std::string encoded = encode_base64url(secret.span());
  text.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()));
  // An ordinary string does not zero its buffer on release, so this copy of the token is wiped by
  // hand.
  platform::secure_zero(encoded.data(), encoded.size());
  return IssuedApiToken{
      .token = BearerToken(std::move(text)),
      .token_id = std::move(*token_id),
      .scopes = std::vector<LocalApiScope>(scopes.begin(), scopes.end()),
  };
}

std::optional<ApiCaller> find_api_token(ApiTokenRegistry& registry, std::string_view presented) {
  auto secret = decode_base64url(presented);
  if (!secret || secret->size() != kApiTokenBytes) return std::nullopt;
  const contracts::Sha256Digest digest = digest_of(secret->span());
  secret->clear();

  auto records = registry.records().lock();
  if (!records) return std::nullopt;
  std::optional<ApiCaller> caller;
  // No early exit: every record is compared whole.
  for (const auto& [token_id, record] : **records) {
    if (same_digest(record.token_digest, digest)) {
      caller = ApiCaller{.token_id = token_id, .root = record.root, .scopes = record.scopes};
    }
  }
  return caller;
}

void remove_api_token(ApiTokenRegistry& registry, std::string_view token_id) {
  auto records = registry.records().lock();
  if (!records) return;
  // An unknown id changes nothing, so withdrawing the same token twice does no harm.
  if (auto it = (*records)->find(token_id); it != (*records)->end()) (*records)->erase(it);
}

void clear_api_tokens(ApiTokenRegistry& registry) {
  auto records = registry.records().lock();
  if (!records) return;
  (*records)->clear();
}

}  // namespace ledgrove::desktop

#pragma once
// The local API's bearer tokens, in memory only. A token is 32 random bytes handed out once as
// 43 characters of URL-safe Base64; the registry keeps only the SHA-256 of the 32 bytes, under a
// token id (18 random bytes, 24 characters) that names the token everywhere else and is no
// secret. One registry exists per process, created with the desktop state and shared with every
// local API server and the command that issues tokens. A restart forgets every token.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/core/guarded.hpp"
#include "ledgrove/desktop/state/codes.hpp"
#include "ledgrove/desktop/state/session.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"

namespace ledgrove::desktop {

using wire::LocalApiScope;

inline constexpr std::size_t kApiTokenBytes = 32;    // 43 characters
inline constexpr std::size_t kApiTokenIdBytes = 18;  // 24 characters

struct ApiTokenRecord {
  std::string root;
  std::vector<LocalApiScope> scopes;  // non-empty, no repeats, in the order requested
  contracts::Sha256Digest token_digest{};
};

// What a successful lookup gives.
struct ApiCaller {
  std::string token_id;
  std::string root;
  std::vector<LocalApiScope> scopes;
  friend bool operator==(const ApiCaller&, const ApiCaller&) = default;
};

struct IssuedApiToken {
  BearerToken token;  // shown once, in the enable command's answer
  std::string token_id;
  std::vector<LocalApiScope> scopes;
};

class ApiTokenRegistry {
 public:
  using Records = std::map<std::string, ApiTokenRecord, std::less<>>;
  ApiTokenRegistry() : records_(LockRank::Alone) {}
  [[nodiscard]] Guarded<Records>& records() noexcept { return records_; }

 private:
  Guarded<Records> records_;
};

// API_TOKEN_REQUEST_INVALID for an empty root, an empty scope list or a repeated scope;
// API_TOKEN_REGISTRY_UNAVAILABLE when the registry is poisoned (nothing stored);
// RANDOM_UNAVAILABLE when the generator fails.
[[nodiscard]] StateResult<IssuedApiToken> issue_api_token(ApiTokenRegistry& registry, std::string_view root,
                                                          std::span<const LocalApiScope> scopes);

// The caller a presented token belongs to, or nothing: a text that is not strict URL-safe Base64
// of exactly 32 bytes, a token no record has, or a poisoned registry. Every record is compared
// over all 32 digest bytes, so the time taken does not tell where a match stands.
[[nodiscard]] std::optional<ApiCaller> find_api_token(ApiTokenRegistry& registry, std::string_view presented);

// Removes one token (if present) / every token. A poisoned registry is left as it is, silently.
void remove_api_token(ApiTokenRegistry& registry, std::string_view token_id);
void clear_api_tokens(ApiTokenRegistry& registry);

}  // namespace ledgrove::desktop

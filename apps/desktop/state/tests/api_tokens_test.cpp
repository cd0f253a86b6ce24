/*
 * Tests the registry of local API tokens, along with the base64url coding and random handles that
 * go with it. The ApiTokens tests issue a token, then present its text to find_api_token, which
 * must answer for the exact text and for nothing close to it. Where it matters what is stored, a
 * test locks the records and looks inside. Each of these tests builds its own registry, so none
 * depends on tokens left by another.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ledgrove/desktop/state/api_tokens.hpp"
#include "ledgrove/desktop/state/random_text.hpp"

namespace ledgrove::desktop {
namespace {

bool url_safe(std::string_view text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(Base64Url, RoundTripsAndRefusesEverySecondSpelling) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string text = encode_base64url(bytes);
    // The text is unpadded, so its length is n * 4 / 3 rounded up: 1 byte gives 2 characters, 2
    // give 3, and 32 give 43.
    EXPECT_EQ(text.size(), (n * 4 + 2) / 3);
    auto back = decode_base64url(text);
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(std::vector<std::uint8_t>(back->span().begin(), back->span().end()), bytes);
  }
  // One character carries 6 bits, too few for a byte; padding, the standard alphabet's + and /,
  // and spaces are refused too. If stray bits were let through, "AA" and "AC" would both decode to
  // a single zero byte, giving one value two spellings.
  for (const char* bad : {"A", "AB=", "AB==", "A+B_", "A/", "AB C", "AC"}) {  // "AC": stray low bits
    EXPECT_FALSE(decode_base64url(bad)) << bad;
  }
}

TEST(RandomText, InputHandlesHaveTheirShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto handle = draw_input_handle();
    ASSERT_TRUE(handle);
    // The prefix takes 6 characters and the random part the other 24.
    EXPECT_EQ(handle->size(), 30U);
    EXPECT_EQ(handle->substr(0, 6), "input-");
    EXPECT_TRUE(url_safe(handle->substr(6)));
    seen.insert(*handle);
  }
  // The set drops duplicates, so a repeated handle would leave fewer than 50.
  EXPECT_EQ(seen.size(), 50U);
}

TEST(ApiTokens, IssuedTokenIsFoundWithItsRootAndScopes) {
  ApiTokenRegistry registry;
  const std::vector<LocalApiScope> scopes = {LocalApiScope::ResultsRead, LocalApiScope::RunsWrite};
  auto issued = issue_api_token(registry, "ABCD1234", scopes);
  ASSERT_TRUE(issued);
  // 43 characters are 32 bytes without padding, the size checked again after decoding below.
  EXPECT_EQ(issued->token.text().size(), 43U);
  EXPECT_EQ(issued->token_id.size(), 24U);
  EXPECT_TRUE(url_safe(issued->token.text()));
  EXPECT_TRUE(url_safe(issued->token_id));
  EXPECT_EQ(issued->scopes, scopes);

  auto caller = find_api_token(registry, issued->token.text());
  ASSERT_TRUE(caller);
  EXPECT_EQ(*caller, (ApiCaller{issued->token_id, "ABCD1234", scopes}));
  // Only the digest is kept.
  auto records = registry.records().lock();
  ASSERT_TRUE(records);
  EXPECT_EQ((*records)->size(), 1U);
  auto secret = decode_base64url(issued->token.text());
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32U);
  // The digest covers the 32 decoded bytes, not the 43 characters of text; hashing the text would
  // give a different value.
  EXPECT_EQ((*records)->begin()->second.token_digest,
            contracts::sha256(std::string_view(reinterpret_cast<const char*>(secret->data()), secret->size())));
}

TEST(ApiTokens, NearMissesAreNotFound) {
  ApiTokenRegistry registry;
  auto issued = issue_api_token(registry, "ABCD1234", std::vector{LocalApiScope::RunsWrite});
  ASSERT_TRUE(issued);
  const std::string token(issued->token.text());
  std::string changed = token;
  // Picks a letter that surely differs from the one in place, whatever the random token holds
  // there.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // The lengthened tokens matter most: with "A" added the text decodes to 33 bytes and with "AAAA"
  // to 35, both starting with the true 32, so a lookup that ignored the tail would find them. The
  // token's id must not work in place of the token either.
  for (const std::string& presented :
       {token + "=", changed, token.substr(0, 42), token + "A", token + "AAAA", std::string(), issued->token_id}) {
    EXPECT_FALSE(find_api_token(registry, presented)) << presented;
  }
}

TEST(ApiTokens, InvalidRequestsStoreNothing) {
  ApiTokenRegistry registry;
  // A scope list must name at least one scope and none twice.
  const std::vector<std::vector<LocalApiScope>> bad_scopes = {
      {}, {LocalApiScope::RunsWrite, LocalApiScope::RunsWrite}};
  for (const auto& scopes : bad_scopes) {
    EXPECT_EQ(issue_api_token(registry, "ABCD1234", scopes).error(), StateCode::ApiTokenRequestInvalid);
  }
  EXPECT_EQ(issue_api_token(registry, "", std::vector{LocalApiScope::RunsWrite}).error(),
            StateCode::ApiTokenRequestInvalid);
  // The error codes alone would not show that a refused request left no record behind.
  auto records = registry.records().lock();
  ASSERT_TRUE(records);
  EXPECT_TRUE((*records)->empty());
}

TEST(ApiTokens, RemovedAndClearedTokensAreGone) {
  ApiTokenRegistry registry;
  auto first = issue_api_token(registry, "ABCD1234", std::vector{LocalApiScope::RunsWrite});
  auto second = issue_api_token(registry, "ABCD1234", std::vector{LocalApiScope::ExportsWrite});
  ASSERT_TRUE(first && second);
  remove_api_token(registry, first->token_id);
  EXPECT_FALSE(find_api_token(registry, first->token.text()));
  EXPECT_TRUE(find_api_token(registry, second->token.text()));
  // Removing an id that was never issued is allowed and reports nothing.
  remove_api_token(registry, "no-such-id");
  clear_api_tokens(registry);
  EXPECT_FALSE(find_api_token(registry, second->token.text()));
}

TEST(ApiTokens, APoisonedRegistryIssuesNothingAndFindsNothing) {
  ApiTokenRegistry registry;
  auto issued = issue_api_token(registry, "ABCD1234", std::vector{LocalApiScope::RunsWrite});
  ASSERT_TRUE(issued);
  try {
    auto records = registry.records().lock();
    // The exception leaves the block while the lock is held, and it is this unwinding that poisons
    // the registry for the calls below.
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(issue_api_token(registry, "ABCD1234", std::vector{LocalApiScope::RunsWrite}).error(),
            StateCode::ApiTokenRegistryUnavailable);
  // A lookup has no error code to give, so even a token issued before the poisoning is simply not
  // found.
  EXPECT_FALSE(find_api_token(registry, issued->token.text()));
  remove_api_token(registry, issued->token_id);  // skipped silently
  clear_api_tokens(registry);
}

}  // namespace
}  // namespace ledgrove::desktop

/*
 * Checks how stored web files are served: which entry a request path resolves to, the content type
 * it gets, and the script policy sent with the page. The tests run mostly on the built-in files,
 * finding the page's script through its own markup and computing the expected hash separately, so
 * no asset name or digest is written down here. Hand-made maps with damaged streams cover the
 * failure path, and the last tests call the decoding and policy helpers directly.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/frame/config.hpp"
#include "ledgrove/desktop/shell/web_files.hpp"

namespace ledgrove::desktop::shell {
namespace {

// The script the page loads by its src (the page's other scripts are modules it imports).
std::string script_key(const StoredWebFiles& files) {
  auto page = serve_web_file(files, "/index.html", "");
  if (!page) return {};
  const std::string marker = "src=\"./assets/";
  const auto at = page->body.find(marker);
  if (at == std::string::npos) return {};
  // Steps back over "/assets/" so the result keeps its leading slash and drops the dot: the marker
  // is 14 characters, less 8 gives at + 6, and "./assets/x.js" becomes "/assets/x.js", the form
  // used for keys in the map.
  const auto from = at + marker.size() - std::string("/assets/").size();
  const auto to = page->body.find('"', from);
  std::string key = page->body.substr(from, to - from);
  return key.ends_with(".js") && files.files.contains(key) ? key : std::string();
}

std::string hash_source_of(std::string_view bytes) {
  const auto digest = contracts::sha256(bytes);
  // GLib allocates this string, so it must be copied into out before g_free releases it.
  gchar* b64 = g_base64_encode(digest.data(), digest.size());
  std::string out = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return out;
}

std::string script_src(const std::string& policy) {
  const auto at = policy.find("script-src");
  // If script-src is the last directive, find returns npos and substr clamps the huge count to the
  // end of the policy. A policy without script-src makes substr throw std::out_of_range.
  return policy.substr(at, policy.find(';', at) - at);
}

TEST(StoredWebFiles, FolderAndMissingPathsYieldThePageWithItsPolicy) {
  const StoredWebFiles& files = built_in_web_files();
  const std::string js = script_key(files);
  ASSERT_FALSE(js.empty());
  auto script = serve_web_file(files, js, kContentSecurityPolicy);
  ASSERT_TRUE(script);
  const std::string expected_hash = hash_source_of(script->body);
  // 8 characters for the opening quote and "sha256-", 44 for the base64 of a 32-byte digest, 1 for
  // the closing quote.
  ASSERT_EQ(expected_hash.size(), 53u);

  for (const char* path : {"/", "", "/assets/", "/assets", "/no/such/page", "/index.html", "/index"}) {
    auto page = serve_web_file(files, path, kContentSecurityPolicy);
    ASSERT_TRUE(page) << path;
    EXPECT_EQ(page->key, "/index.html") << path;
    EXPECT_EQ(page->content_type, "text/html") << path;
    ASSERT_TRUE(page->content_security_policy) << path;
    EXPECT_EQ(script_src(*page->content_security_policy), "script-src 'self' " + expected_hash) << path;
    EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
  }
  // The other directives stay as configured.
  auto page = serve_web_file(files, "/", kContentSecurityPolicy);
  EXPECT_NE(page->content_security_policy->find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  EXPECT_NE(page->content_security_policy->find("default-src 'self'"), std::string::npos);
}

TEST(StoredWebFiles, AssetsAreServedAsThemselvesWithoutPolicy) {
  const StoredWebFiles& files = built_in_web_files();
  const std::string js = script_key(files);
  auto script = serve_web_file(files, js, kContentSecurityPolicy);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->key, js);
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(script->content_security_policy);
  // One hash is expected, that of the script named in the page's markup; the modules it imports
  // add none.
  ASSERT_EQ(files.global_script_hashes.size(), 1u);
  EXPECT_EQ(files.global_script_hashes[0], hash_source_of(script->body));

  // One character of the key written percent-encoded names the same file.
  std::string encoded = js;
  encoded.replace(1, 1, "%61");  // "/assets" -> "/%61ssets"
  ASSERT_EQ(js[1], 'a');
  auto again = serve_web_file(files, encoded, kContentSecurityPolicy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, script->body);

  bool saw_font = false;
  for (const auto& [key, stream] : files.files) {
    if (!key.ends_with(".woff2")) continue;
    saw_font = true;
    auto font = serve_web_file(files, key, kContentSecurityPolicy);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->content_type, "application/font-woff") << key;
    EXPECT_FALSE(font->content_security_policy);
  }
  // Without this, the loop would pass having checked nothing if no font were stored.
  EXPECT_TRUE(saw_font);
}

TEST(StoredWebFiles, ADamagedStreamCountsAsMissing) {
  const StoredWebFiles& built = built_in_web_files();
  const auto index = built.files.at("/index.html");
  // Both damaged entries derive from the page's good stream, one by losing its second half and the
  // other by gaining a single byte, so the damage alone explains the fallback to the page.
  std::vector<std::uint8_t> cut(index.begin(), index.begin() + static_cast<std::ptrdiff_t>(index.size() / 2));
  std::vector<std::uint8_t> trailing(index.begin(), index.end());
  trailing.push_back(0);
  StoredWebFiles files;
  files.files.emplace("/index.html", index);
  files.files.emplace("/cut.js", cut);
  files.files.emplace("/trailing.js", trailing);
  for (const char* path : {"/cut.js", "/trailing.js"}) {
    auto got = serve_web_file(files, path, kContentSecurityPolicy);
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->key, "/index.html") << path;
  }
  StoredWebFiles nothing;
  // With the page itself cut there is nothing left to fall back to, so the result is empty. The
  // span does not own its bytes, so cut has to outlive its use here.
  nothing.files.emplace("/index.html", std::span<const std::uint8_t>(cut));
  EXPECT_FALSE(serve_web_file(nothing, "/", kContentSecurityPolicy));
}

TEST(StoredWebFiles, PercentDecodingRepairsInvalidText) {
  EXPECT_EQ(percent_decode_utf8("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_utf8("/%C3%A7"), "/\xC3\xA7");
  // A lone FF byte is not valid UTF-8 and becomes U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(percent_decode_utf8("/%FF"), "/\xEF\xBF\xBD");
  // Malformed escapes stay as written: "zz" is not hexadecimal and "%4" lacks its second digit.
  EXPECT_EQ(percent_decode_utf8("/%zz%4"), "/%zz%4");
}

TEST(StoredWebFiles, PolicyGetsSelfBeforeTheHashes) {
  const std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
  // 'self' goes ahead of the sources already listed and the hashes go after them, in the order
  // given.
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src https://x", hashes),
            "default-src 'self'; script-src 'self' https://x 'sha256-A' 'sha256-B'");
  // A policy with no script-src gains one at the end, while an empty hash list leaves the policy
  // unchanged.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", hashes), "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'");
  EXPECT_EQ(policy_with_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

}  // namespace
}  // namespace ledgrove::desktop::shell

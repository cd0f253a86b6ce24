#pragma once
// Shared test pieces: the TEST release keys and a signing tool, a stand-in HTTPS client, a
// stand-in URL parser and a scratch folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/updater/fetch.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"

namespace ledgrove::desktop::testing {

namespace json = contracts::json;

// TEST KEYS ONLY. The private seeds of the two keys in the default build registry
// ("release-primary-2026-09" and "release-reserve-2026-09"). Never trusted by a release build.
inline constexpr std::string_view kTestPrimarySeedHex = "718dbdb5d65919f199662a007098321a7c57a9b3051ecc101affb1048930cbc3";
inline constexpr std::string_view kTestReserveSeedHex = "9f06bb9cf0960fd796114a95800526730fc01f7ab02fb36343a5f93e577f33cf";
inline constexpr std::string_view kPrimaryKeyId = "release-primary-2026-09";
inline constexpr std::string_view kReserveKeyId = "release-reserve-2026-09";
inline constexpr std::string_view kStorageHost = "releases.ledgrove.example";

// A keypair from a hex seed: (public key, 64-byte secret key).
struct TestKey {
  Ed25519PublicKey public_key{};
  std::array<std::uint8_t, 64> secret{};
};
TestKey test_key(std::string_view seed_hex);
// The registry text holding the public halves of `keys` under their ids.
std::string registry_text(const std::vector<std::pair<std::string, TestKey>>& keys);
std::string spki_text(const Ed25519PublicKey& key);

// A manifest object with every member but the signature, for `installer` bytes.
json::Value manifest_value(std::string_view version, std::string_view installer,
                           std::string_view file_name = "ledgrove-setup.exe");
// Signs the object as the release signing tool does and returns the object with its signature.
json::Value sign(json::Value manifest, const TestKey& key, std::string_view key_id = kPrimaryKeyId);
std::string signed_manifest_text(std::string_view version, std::string_view installer);
std::string sha256_hex_of(std::string_view bytes);

inline constexpr std::string_view kNow = "2026-12-15T09:00:00Z";

// One canned answer of the stand-in client.
struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  std::vector<std::string> chunks;
  std::optional<std::uint64_t> content_length;
  bool transport_failure_after_head = false;
  bool transport_failure = false;  // before any answer
};

// Answers each URL with its canned response; unknown URLs fail like a dead network.
class FakeFetcher final : public Fetcher {
 public:
  std::map<std::string, CannedResponse, std::less<>> responses;
  std::vector<std::string> requested;
  std::vector<FetchTimeouts> timeouts;
  std::size_t chunks_delivered = 0;

  std::expected<void, FetchFailure> get(std::string_view url, const FetchTimeouts& t, ResponseSink& sink) override;
};

// A stand-in for the service client's WHATWG parser over the simple forms the tests use:
// scheme "://" [user [":" password] "@"] host [":" port] [path] (scheme and host lower-cased,
// the default port dropped).
class SimpleUrlParser final : public UrlParser {
 public:
  std::optional<ParsedUrl> parse(std::string_view text) const override;
};

// A fresh folder per test, removed afterwards.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace ledgrove::desktop::testing

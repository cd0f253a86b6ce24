/*
 * Supplies the updater tests with signed manifests, a canned HTTPS client, a small URL parser and
 * scratch folders. A manifest is built from the installer's bytes, then signed with a key derived
 * from a fixed seed, so the same input gives the same text on each run. The fake client plays a
 * stored response into the caller's sink and records what was asked. The file helpers are plain
 * reads and writes without error reports.
 */
#include "support/updater_fixtures.hpp"

#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/sha256.hpp"

namespace ledgrove::desktop::testing {
namespace {

// Changes ASCII letters only and ignores the locale: 'A' is 65 and becomes 97, 'a'.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

// Needs at least 64 hex digits, of which each pair makes one seed byte: "71" gives 113. The same
// seed yields the same keypair. sodium_init returns 1 when it has already run, so anything from 0
// up is a success.
TestKey test_key(std::string_view seed_hex) {
  EXPECT_GE(sodium_init(), 0);
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(seed_hex.substr(i * 2, 2)), nullptr, 16));
  TestKey key;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret.data(), seed.data());
  return key;
}

std::string spki_text(const Ed25519PublicKey& key) {
  // The length 12 is given explicitly because the prefix contains a zero byte, at which a plain C
  // string would end.
  std::string der("\x30\x2A\x30\x05\x06\x03\x2B\x65\x70\x03\x21\x00", 12);
  der.append(reinterpret_cast<const char*>(key.data()), key.size());
  return encode_base64url(der);
}

std::string registry_text(const std::vector<std::pair<std::string, TestKey>>& keys) {
  json::Object object;
  for (const auto& [id, key] : keys) object.emplace(id, json::Value(spki_text(key.public_key)));
  return json::to_json(json::Value(std::move(object)));
}

std::string sha256_hex_of(std::string_view bytes) { return contracts::sha256_hex(bytes); }

// Size and hash are computed from `installer`, so the manifest fits exactly those bytes; a test
// that wants a mismatch changes the download afterwards. The validity period has to contain the
// times the tests use as now.
json::Value manifest_value(std::string_view version, std::string_view installer, std::string_view file_name) {
  json::Object artifact;
  artifact.emplace("fileName", json::Value(file_name));
  artifact.emplace("bytes", json::Value::unsigned_integer(installer.size()));
  artifact.emplace("sha256", json::Value(sha256_hex_of(installer)));
  artifact.emplace("vaultSchemaVersion", json::Value::unsigned_integer(7));
  json::Object m;
  m.emplace("schema", json::Value("ledgrove-release/v1"));
  m.emplace("channel", json::Value("production"));
  m.emplace("version", json::Value(version));
  m.emplace("minimumSupported", json::Value("0.1.0"));
  m.emplace("notBefore", json::Value("2026-01-01T00:00:00Z"));
  m.emplace("expiresAt", json::Value("2027-12-31T23:59:59Z"));
  m.emplace("publisher", json::Value("Varneth Ltda"));
  m.emplace("artifact", json::Value(std::move(artifact)));
  m.emplace("keyId", json::Value(kPrimaryKeyId));
  return json::Value(std::move(m));
}

json::Value sign(json::Value manifest, const TestKey& key, std::string_view key_id) {
  // An old signature must go and the key id must be in place before the canonical text is made,
  // because the signature covers that text. `manifest` has to be an object.
  manifest.if_object()->erase("signature");
  manifest.put("keyId", json::Value(key_id));
  // A manifest outside the canonical range cannot be signed; it gets a signature over nothing.
  auto canonical = json::write_canonical_json(manifest);
  std::string message(kSignatureContext);
  message += canonical.value_or("");
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.secret.data());
  manifest.put("signature", json::Value(encode_base64url(
                                std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()))));
  return manifest;
}

std::string signed_manifest_text(std::string_view version, std::string_view installer) {
  return json::to_json(sign(manifest_value(version, installer), test_key(kTestPrimarySeedHex)));
}

std::expected<void, FetchFailure> FakeFetcher::get(std::string_view url, const FetchTimeouts& t, ResponseSink& sink) {
  // The request is recorded before the lookup, so failed and unknown addresses are counted as
  // well.
  requested.emplace_back(url);
  timeouts.push_back(t);
  const auto found = responses.find(url);
  if (found == responses.end() || found->second.transport_failure) return std::unexpected(FetchFailure::Transport);
  const CannedResponse& canned = found->second;
  FetchHead head{canned.status, canned.headers, canned.content_length};
  if (!sink.on_head(head)) return std::unexpected(FetchFailure::Stopped);
  for (const std::string& chunk : canned.chunks) {
    // Counted before the sink sees the chunk, so a chunk that the sink refuses is included.
    ++chunks_delivered;
    if (!sink.on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()))) {
      return std::unexpected(FetchFailure::Stopped);
    }
  }
  if (canned.transport_failure_after_head) return std::unexpected(FetchFailure::Transport);
  return {};
}

std::optional<ParsedUrl> SimpleUrlParser::parse(std::string_view text) const {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  ParsedUrl url;
  url.scheme = lower(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  const auto path_at = rest.find('/');
  std::string_view authority = rest.substr(0, path_at);
  const std::string_view path = path_at == std::string_view::npos ? "/" : rest.substr(path_at);
  // The last '@' ends the user part, so "a@b@host" has the user "a@b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const auto colon = user.find(':');
    url.username = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) url.password = std::string(user.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  // A bracketed address is taken whole before any search for a port, since its own colons would be
  // mistaken for the separator: "[::1]:8443" has host "[::1]" and port 8443.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(0, close + 1));
    url.host_is_ip = true;
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() == ':') url.port = static_cast<std::uint16_t>(std::stoi(std::string(authority.substr(1))));
  } else {
    const auto colon = authority.find(':');
    url.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      const int port = std::stoi(std::string(authority.substr(colon + 1)));
      if (!(url.scheme == "https" && port == 443)) url.port = static_cast<std::uint16_t>(port);
    }
    const auto last_dot = url.host.rfind('.');
    const std::string last = url.host.substr(last_dot == std::string::npos ? 0 : last_dot + 1);
    url.host_is_ip = !last.empty() && last.find_first_not_of("0123456789") == std::string::npos;
  }
  if (url.host.empty()) return std::nullopt;
  url.href = url.scheme + "://" + url.host + std::string(path);
  return url;
}

// Process id and counter keep parallel runs and several folders of one test apart. Construct it
// only while a test is running, because current_test_info() is null otherwise. The remove_all
// clears what an earlier process with the same id may have left.
ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("updater-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Gives the owner full rights again in case a test took them away, since the removal would fail
  // without them. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The temporary stream closes at the end of the statement, so the bytes can be read back at
  // once. The parent folder must already exist.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace ledgrove::desktop::testing

// The release manifest under the build's release keys, and the version and time texts it holds.
// A manifest that verifies verifies again, to the same release, from its own canonical JSON (what
// is signed is the canonical form, never the bytes received); an accepted version text reads back
// equal from its own text.
#include <string>

#include "fuzz_support.hpp"
#include "ledgrove/desktop/updater/release_manifest.hpp"

namespace desktop = ledgrove::desktop;
namespace json = ledgrove::contracts::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const desktop::ReleaseKeySet keys = desktop::load_release_keys().value();
  const std::string_view input = ledgrove::fuzz::as_text(data, size);

  if (auto version = desktop::parse_release_version(input)) {
    auto again = desktop::parse_release_version(version->text());
    LEDGROVE_FUZZ_CHECK(again && *again == *version);
  }
  (void)desktop::parse_utc_timestamp(input);
  (void)desktop::decode_signature_text(input);

  auto release = desktop::verify_release_manifest(input, keys);
  if (!release) return 0;
  auto again = desktop::parse_release_version(release->version.text());
  LEDGROVE_FUZZ_CHECK(again && *again == release->version);
  LEDGROVE_FUZZ_CHECK(release->minimum_supported <= release->version);
  if (auto value = json::read_strict_json(input)) {
    auto canonical = desktop::verify_release_manifest(json::to_json(*value), keys);
    LEDGROVE_FUZZ_CHECK(canonical && *canonical == *release);
  }
  (void)desktop::check_release_manifest_text(input, keys, desktop::kRunningVersion, "2026-12-15T09:00:00Z");
  return 0;
}

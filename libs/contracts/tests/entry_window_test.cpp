// The window check of an entry against its run's manifest keeps the last manifest's own check and
// checks the entry on its record; every answer must be the one the full JSON round trip of both
// records gives, whatever the order the manifests come in.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/contracts/shapes.hpp"
#include "support/contract_fixtures.hpp"

namespace ledgrove::contracts {
namespace {

using fixtures::bank_entry;
using fixtures::code_of;
using fixtures::run_manifest;

// Both records through their JSON form on every call, then the window test.
Status reference_check(const Entry& entry, const RunManifest& manifest) {
  json::Value entry_value = entry_to_value(entry);
  json::Value manifest_value = manifest_to_value(manifest);
  auto checked_entry = parse_entry(std::move(entry_value));
  if (!checked_entry) return std::unexpected(checked_entry.error());
  auto checked_manifest = parse_run_manifest(std::move(manifest_value));
  if (!checked_manifest) return std::unexpected(checked_manifest.error());
  if (!checked_manifest->window) return {};
  if (checked_entry->role != SourceRole::Bank) return {};
  const RunWindow& window = *checked_manifest->window;
  if (checked_entry->date < window.from || checked_entry->date > window.to) {
    return std::unexpected(ContractError::InvalidWindow);
  }
  return {};
}

std::vector<Entry> entries() {
  std::vector<Entry> out;
  for (const char* date : {"2024-03-01", "2024-03-31", "2024-02-29", "2024-04-01", "2024-02-30", "2024-3-05"}) {
    for (const SourceRole role : {SourceRole::Bank, SourceRole::Erp}) {
      Entry e = bank_entry();
      e.date = date;
      e.role = role;
      out.push_back(e);
    }
  }
  Entry bad_money = bank_entry();
  bad_money.cents = "1,00";
  out.push_back(bad_money);
  Entry other_root = bank_entry();
  other_root.establishment = std::string(fixtures::kOtherEstablishment);
  out.push_back(other_root);
  return out;
}

std::vector<RunManifest> manifests() {
  std::vector<RunManifest> out;
  out.push_back(run_manifest());
  RunManifest m = run_manifest();
  m.window.reset();
  out.push_back(m);
  m = run_manifest();
  m.window = RunWindow{"2024-02-01", "2024-02-29"};
  out.push_back(m);
  m = run_manifest();
  m.window = RunWindow{"2024-03-31", "2024-03-01"};  // reversed
  out.push_back(m);
  m = run_manifest();
  m.window = RunWindow{"2024-03-01", "2024-04-01"};  // 32 days
  out.push_back(m);
  m = run_manifest();
  m.input_digests.clear();
  out.push_back(m);
  m = run_manifest();
  m.version = 2;
  out.push_back(m);
  m = run_manifest();
  m.engine_version = "";
  out.push_back(m);
  m = run_manifest();
  m.run_id = "run-2";  // equal but for the run: another manifest all the same
  out.push_back(m);
  m = run_manifest();
  m.input_digests.push_back(InputDigest{"src-2", "file-2", std::string(fixtures::kSha256)});
  out.push_back(m);
  m = run_manifest();
  m.input_digests.front().sha256[0] = 'G';
  out.push_back(m);
  return out;
}

TEST(EntryWindow, EveryPairAnswersAsTheFullRoundTrip) {
  const auto all_entries = entries();
  const auto all_manifests = manifests();
  // Manifest by manifest (the kept check answers the rest of a run), then entry by entry (a
  // new manifest on every call).
  for (const auto& manifest : all_manifests) {
    for (const auto& entry : all_entries) {
      EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), code_of(reference_check(entry, manifest)));
    }
  }
  for (const auto& entry : all_entries) {
    for (const auto& manifest : all_manifests) {
      EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), code_of(reference_check(entry, manifest)));
    }
  }
}

TEST(EntryWindow, AManifestChangedInPlaceIsCheckedAgain) {
  const Entry entry = bank_entry();
  RunManifest manifest = run_manifest();
  EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), std::nullopt);
  manifest.window = RunWindow{"2024-04-01", "2024-04-30"};
  EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), ContractError::InvalidWindow);
  manifest.input_digests.clear();
  EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), ContractError::InvalidContract);
  manifest = run_manifest();
  EXPECT_EQ(code_of(check_entry_in_window(entry, manifest)), std::nullopt);
}

TEST(EntryWindow, GeneratedSequencesAnswerAsTheFullRoundTrip) {
  const auto all_entries = entries();
  const auto all_manifests = manifests();
  std::mt19937_64 random(20261215);
  std::size_t refused = 0;
  // Runs of a few entries against one manifest, then another manifest, as the store and the
  // matcher check them; on two threads at once, each keeping its own last manifest.
  const auto run = [&](std::uint64_t seed, std::size_t& refusals) {
    std::mt19937_64 own(seed);
    for (int i = 0; i < 4000; ++i) {
      const auto& manifest = all_manifests[own() % all_manifests.size()];
      const std::size_t length = 1 + own() % 5;
      for (std::size_t k = 0; k < length; ++k) {
        Entry entry = all_entries[own() % all_entries.size()];
        if (own() % 4 == 0) entry.date = "2024-03-" + std::to_string(10 + own() % 22);
        const auto expected = code_of(reference_check(entry, manifest));
        if (code_of(check_entry_in_window(entry, manifest)) != expected) {
          ADD_FAILURE() << "differs at draw " << i;
          return;
        }
        if (expected) ++refusals;
      }
    }
  };
  std::size_t other_refused = 0;
  std::thread other([&] { run(random(), other_refused); });
  run(random(), refused);
  other.join();
  EXPECT_GT(refused, 1000u);
  EXPECT_GT(other_refused, 1000u);
}

}  // namespace
}  // namespace ledgrove::contracts

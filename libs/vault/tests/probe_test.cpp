/*
 * Runs probe_vault against a private runtime folder with an injected protection callback, then
 * checks both the answer and what is left on disk. The fixture points XDG_RUNTIME_DIR at its own
 * temporary folder, so a callback can look into the probe's folder while the probe is still
 * running, and the test can look again once it has returned. Failures are compared through
 * to_text, and the last test pins those texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/vault/probe.hpp"
#include "support/vault_fixtures.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A stand-in for the per-user protection: a reversible transformation, so that the test can
// tell a protected buffer from the plain one.
std::optional<Bytes> xor_protect(std::span<const std::uint8_t> input, ProtectDirection) {
  Bytes out(input.begin(), input.end());
  // XOR with a constant undoes itself, which is why the direction can be ignored: 0x6b becomes
  // 0x31, and 0x31 becomes 0x6b again.
  for (auto& byte : out) byte ^= 0x5a;
  return out;
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv, which may invalidate the pointer that
    // getenv returned.
    if (const char* saved = std::getenv("XDG_RUNTIME_DIR")) saved_ = saved;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was set but empty still fills saved_, so it is set again; only one that was
    // unset is removed.
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // The probe folders present under the runtime folder.
  std::vector<fs::path> probe_folders() const {
    std::vector<fs::path> found;
    // Looks at direct children only, and throws if the runtime folder cannot be read.
    for (const auto& item : fs::directory_iterator(dir_.path())) {
      if (item.path().filename().native().starts_with(kProbeFolderPrefix)) found.push_back(item.path());
    }
    return found;
  }
  fixtures::TempDir dir_;
  std::optional<std::string> saved_;
};

TEST_F(ProbeTest, AWorkingInstallationEncryptsAndLeavesNothingBehind) {
  std::vector<fs::path> seen;
  fs::perms mode = fs::perms::unknown;
  // The callback runs inside probe_vault, the one moment at which the folder can be observed. Each
  // call overwrites seen and mode, so the checks below see the last call's state.
  const DataProtection protection = [&](std::span<const std::uint8_t> input, ProtectDirection direction) {
    seen = probe_folders();
    // Reads the entry's own mode without following a link. With no folder or several, mode stays
    // unknown and the comparison below fails.
    if (seen.size() == 1) mode = fs::symlink_status(seen.front()).permissions();
    return xor_protect(input, direction);
  };
  auto report = probe_vault(protection);
  ASSERT_TRUE(report.has_value()) << to_text(report.error());
  // The sixth character is the space, so "4.5.5 x" passes while "4.5.50" does not.
  EXPECT_EQ(report->cipher_version.substr(0, 6), "4.5.5 ");
  EXPECT_EQ(report->value_read, "synthetic-only");
  EXPECT_TRUE(report->wrong_key_rejected);
  EXPECT_TRUE(report->keyless_rejected);
  EXPECT_FALSE(report->plaintext_found);

  // The folder existed under the runtime folder while the probe ran, private, and is gone now.
  ASSERT_EQ(seen.size(), 1u);
  // Equality with 0700 refuses a folder that grants anything to group or others.
  EXPECT_EQ(mode, fs::perms::owner_all);
  EXPECT_TRUE(probe_folders().empty());
}

TEST_F(ProbeTest, APlaintextFileInTheProbeFolderIsFound) {
  const DataProtection protection = [&](std::span<const std::uint8_t> input, ProtectDirection direction) {
    if (direction == ProtectDirection::Protect) {
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // probe goes on. The padding means that the scan has to find the value inside a file, not as
      // its whole content.
      for (const fs::path& folder : probe_folders()) std::ofstream(folder / "left-over.log") << "xx synthetic-only xx";
    }
    return xor_protect(input, direction);
  };
  auto report = probe_vault(protection);
  // A plaintext find is a result in the report, not a failed probe.
  ASSERT_TRUE(report.has_value()) << to_text(report.error());
  EXPECT_TRUE(report->plaintext_found);
  EXPECT_TRUE(probe_folders().empty());
}

TEST_F(ProbeTest, EachFailingStepHasItsCodeAndTheFolderIsRemoved) {
  struct Row { const char* label; DataProtection protection; ProbeFailure failure; };
  const std::vector<Row> rows = {
      {"no protection facility", DataProtection(), ProbeFailure::Dpapi},
      {"protect fails", [](std::span<const std::uint8_t>, ProtectDirection) { return std::optional<Bytes>(); },
       ProbeFailure::Dpapi},
      {"unprotect fails",
       [](std::span<const std::uint8_t> in, ProtectDirection d) {
         return d == ProtectDirection::Protect ? xor_protect(in, d) : std::optional<Bytes>();
       },
       ProbeFailure::Dpapi},
      {"recovered key is not UTF-8",
       [](std::span<const std::uint8_t> in, ProtectDirection d) {
         // The byte 0xff cannot occur in UTF-8, so this buffer fails as text before it can be
         // tried as a key.
         return d == ProtectDirection::Protect ? xor_protect(in, d) : std::optional<Bytes>(Bytes{0xff, 0xfe});
       },
       ProbeFailure::Key},
      {"recovered key is another key",
       [](std::span<const std::uint8_t> in, ProtectDirection d) {
         // These four bytes are valid UTF-8, so the text check passes and the wrong key shows only
         // at the read.
         return d == ProtectDirection::Protect ? xor_protect(in, d) : std::optional<Bytes>(Bytes{'n', 'o', 'p', 'e'});
       },
       ProbeFailure::Read},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto report = probe_vault(row.protection);
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(to_text(report.error()), to_text(row.failure));
    EXPECT_TRUE(probe_folders().empty());
  }
}

TEST_F(ProbeTest, AMissingRuntimeFolderIsATempFailure) {
  ::setenv("XDG_RUNTIME_DIR", (dir_ / "missing").c_str(), 1);
  auto report = probe_vault(xor_protect);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(to_text(report.error()), "VAULT_TEMP_FAILED");
  // The probe must not create the runtime folder it was pointed at.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST(ProbeCodesTest, EveryFailureHasItsText) {
  struct Row { ProbeFailure failure; std::string_view text; };
  const std::vector<Row> rows = {
      {ProbeFailure::Clock, "VAULT_CLOCK_FAILED"},   {ProbeFailure::Temp, "VAULT_TEMP_FAILED"},
      {ProbeFailure::Dpapi, "VAULT_DPAPI_FAILED"},   {ProbeFailure::Open, "VAULT_OPEN_FAILED"},
      {ProbeFailure::Provider, "VAULT_PROVIDER_FAILED"}, {ProbeFailure::Write, "VAULT_WRITE_FAILED"},
      {ProbeFailure::Key, "VAULT_KEY_FAILED"},       {ProbeFailure::Reopen, "VAULT_REOPEN_FAILED"},
      {ProbeFailure::Read, "VAULT_READ_FAILED"},     {ProbeFailure::Scan, "VAULT_SCAN_FAILED"},
  };
  for (const Row& row : rows) EXPECT_EQ(to_text(row.failure), row.text);
}

}  // namespace
}  // namespace ledgrove::vault

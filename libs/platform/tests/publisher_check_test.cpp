/*
 * Checks how a publisher check turns a signature provider's verdict into a result kind, using a
 * scripted provider in place of the system's. The fixture supplies a small file and an open
 * descriptor to it, both passed to verify_publisher. The provider records the revocation setting
 * of each call, so the tests can also tell how often it was asked and with what.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledgrove/platform/publisher_check.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;
using Kind = PublisherVerification::Kind;

// Answers from a script of verdicts and records how it was asked.
class ScriptedProvider final : public SignatureTrustProvider {
 public:
  explicit ScriptedProvider(std::vector<TrustVerdict> verdicts) : verdicts_(std::move(verdicts)) {}
  TrustVerdict verify(int, const fs::path&, RevocationChecks revocation) override {
    asked_.push_back(revocation);
    // This call is already recorded, so the first one reads index 0. Past the script's end the
    // last verdict repeats: with two verdicts, a third call gets min(2, 1) = 1.
    const TrustVerdict v = verdicts_.at(std::min(asked_.size() - 1, verdicts_.size() - 1));
    return v;
  }
  std::vector<RevocationChecks> asked_;

 private:
  std::vector<TrustVerdict> verdicts_;
};

class PublisherCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("publisher-check-" + std::to_string(::getpid()));
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
    // before the file is opened for reading.
    std::ofstream(path_) << "MZ";
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    fs::remove(path_);
  }
  fs::path path_;
  int fd_ = -1;
};

TEST_F(PublisherCheckTest, MapsEachVerdict) {
  using A = TrustVerdict::Answer;
  struct Row {
    const char* name;
    TrustVerdict verdict;
    Kind expected;
  };
  // The name must match byte for byte. An empty name is a mismatch, while a trusted answer with no
  // name at all is a trust error.
  const std::vector<Row> rows = {
      {"trusted, same name", {A::Trusted, "Varneth Ltda"}, Kind::Verified},
      {"trusted, other case", {A::Trusted, "varneth ltda"}, Kind::Mismatch},
      {"trusted, trailing space", {A::Trusted, "Varneth Ltda "}, Kind::Mismatch},
      {"trusted, empty name", {A::Trusted, ""}, Kind::Mismatch},
      {"trusted, no name", {A::Trusted, std::nullopt}, Kind::TrustError},
      {"unsigned", {A::NoSignature, std::nullopt}, Kind::NotSigned},
      {"other failure", {A::OtherFailure, std::nullopt}, Kind::Untrusted},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedProvider provider({row.verdict});
    EXPECT_EQ(verify_publisher(fd_, path_, "Varneth Ltda", &provider).kind, row.expected);
    // Comparing the whole list proves there was exactly one call; the provider is new for each
    // row, so no earlier calls are counted.
    EXPECT_EQ(provider.asked_, std::vector<RevocationChecks>{RevocationChecks::WholeChain});
  }
}

TEST_F(PublisherCheckTest, RevocationServerOfflineIsAFailureAndNotRetriedWithoutRevocation) {
  // A second answer that would accept the signer if the check asked again with revocation off.
  ScriptedProvider provider({{TrustVerdict::Answer::RevocationOffline, std::nullopt},
                             {TrustVerdict::Answer::Trusted, "Varneth Ltda"}});
  // A second call would receive the trusted verdict and give Verified, so Untrusted here shows
  // that the first answer was final.
  EXPECT_EQ(verify_publisher(fd_, path_, "Varneth Ltda", &provider).kind, Kind::Untrusted);
  EXPECT_EQ(provider.asked_, std::vector<RevocationChecks>{RevocationChecks::WholeChain});
}

TEST_F(PublisherCheckTest, DirectoryIsRefusedBeforeTheProviderAndLinuxHasNoProvider) {
  const int folder = ::open(fs::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ScriptedProvider provider({{TrustVerdict::Answer::Trusted, "x"}});
  // The scripted signer equals the expected name, so only the descriptor being a folder can cause
  // this refusal.
  EXPECT_EQ(verify_publisher(folder, "tmp", "x", &provider).kind, Kind::FileError);
  EXPECT_TRUE(provider.asked_.empty());
  ::close(folder);
  EXPECT_EQ(system_trust_provider(), nullptr);
  EXPECT_EQ(verify_publisher(fd_, path_, "x", system_trust_provider()).kind, Kind::Unavailable);
}

}  // namespace
}  // namespace ledgrove::platform

/*
 * Exercises an open vault through its public calls and through `locked`, which runs a body on the
 * vault's connection under its mutex. The tests cover opening, the lasting refusal after a body
 * throws, a checkpoint that does not queue for the mutex, and run leases, which are held through
 * files and also exclude other processes. Each VaultTest starts with a new folder and a newly
 * opened vault. The last test needs no vault and checks private folder creation alone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/vault/vault.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"
#include "sql/schema.hpp"

namespace ledgrove::vault {
namespace {

namespace fs = std::filesystem;
using fixtures::code_of;

// Member order matters: vault_ is declared last and so destroyed first, while its folder and the
// counter referenced by its copier still exist.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use vault_
    // without checking it.
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
  }
  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

// Runs `body` in a forked child and answers its exit status.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  // _exit ends the child without running destructors or exit handlers, so the copied fixture does
  // not delete the parent's folder.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 255, which matches neither the 0 nor the 1 that the callers
  // expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST_F(VaultTest, OpensTheWorkspaceDatabaseOfItsFolder) {
  EXPECT_EQ(vault_->folder(), dir_.path());
  EXPECT_EQ(vault_->database_path(), dir_ / "workspace.db");
  EXPECT_TRUE(fs::exists(dir_ / "workspace.db"));
  auto version = locked(*vault_, [](Connection& c) { return read_user_version(c, "main"); });
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, 7);
  EXPECT_TRUE(vault_->verify_integrity().has_value());
  EXPECT_TRUE(vault_->checkpoint_wal().has_value());

  // A missing folder and a wrong key for an existing database give the same code, so callers
  // cannot tell them apart by code.
  EXPECT_EQ(code_of(open_vault(dir_ / "missing", fixtures::test_key(), fixtures::recording_copier(copies_))),
            VaultErrorCode::Database);
  EXPECT_EQ(code_of(open_vault(dir_.path(), fixtures::test_key(2), fixtures::recording_copier(copies_))),
            VaultErrorCode::Database);
}

TEST_F(VaultTest, ABodyThatThrowsPoisonsTheStoreForGood) {
  auto failed = locked(*vault_, [](Connection&) -> VaultStatus { throw std::runtime_error("fault inside a body"); });
  EXPECT_EQ(code_of(failed), VaultErrorCode::Busy);
  EXPECT_TRUE(vault_->is_poisoned());

  // The flag shows that a poisoned store refuses before calling the body, rather than running it
  // and discarding its result.
  bool ran = false;
  auto after = locked(*vault_, [&](Connection&) -> VaultStatus {
    ran = true;
    return {};
  });
  EXPECT_EQ(code_of(after), VaultErrorCode::Busy);
  EXPECT_FALSE(ran);
  EXPECT_EQ(code_of(vault_->verify_integrity()), VaultErrorCode::Busy);
  EXPECT_TRUE(vault_->checkpoint_wal().has_value());  // succeeds without checkpointing
  // Leases do not depend on the mutex.
  EXPECT_TRUE(vault_->acquire_run_lease("run-1").has_value());
}

TEST_F(VaultTest, CheckpointDoesNotWaitForAnotherHolderOfTheMutex) {
  // `entered` proves that the holder is inside the mutex before timing starts; `leave` keeps it
  // there until the measurement is over. Without the first, the checkpoint could run before the
  // lock was taken and prove nothing.
  std::promise<void> entered;
  std::promise<void> leave;
  std::thread holder([&] {
    (void)locked(*vault_, [&](Connection&) -> VaultStatus {
      entered.set_value();
      leave.get_future().wait();
      return {};
    });
  });
  entered.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(vault_->checkpoint_wal().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  leave.set_value();
  holder.join();
  EXPECT_FALSE(vault_->is_poisoned());
}

TEST_F(VaultTest, LeaseIdsOutsideTheRuleAreRefusedWithoutAFile) {
  // 129 characters is one over the limit, and the last check of this test accepts 128. The other
  // ids are empty or contain an underscore, a dot, a slash or a space.
  const std::vector<std::string> bad = {std::string(129, 'a'), "", "run_1", "run.1", "..", "a/b", "run 1"};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id.substr(0, 20));
    EXPECT_EQ(code_of(vault_->acquire_run_lease(id)), VaultErrorCode::InvalidSnapshot);
  }
  for (const auto& item : fs::directory_iterator(dir_.path())) {
    EXPECT_FALSE(item.path().filename().native().starts_with(".run-")) << item.path();
  }
  EXPECT_TRUE(vault_->acquire_run_lease(std::string(128, 'a')).has_value());
}

TEST_F(VaultTest, ALeaseHasOneHolderAcrossThreadsAndProcesses) {
  auto first = vault_->acquire_run_lease("run-7");
  ASSERT_TRUE(first.has_value());
  const fs::path file = dir_ / ".run-run-7.lease";
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(lease_file_name("run-7"), ".run-run-7.lease");

  EXPECT_EQ(code_of(vault_->acquire_run_lease("run-7")), VaultErrorCode::Busy);
  EXPECT_TRUE(vault_->acquire_run_lease("run-8").has_value());  // other runs are free
  // The child works on its forked copy of the vault, so exit status 1 shows that the lease also
  // excludes a separate process.
  EXPECT_EQ(in_child([&] { return vault_->acquire_run_lease("run-7").has_value() ? 0 : 1; }), 1);

  first->release();
  // The child's lease ends with the child, so the parent can take the same run again right after.
  EXPECT_EQ(in_child([&] { return vault_->acquire_run_lease("run-7").has_value() ? 0 : 1; }), 0);
  auto again = vault_->acquire_run_lease("run-7");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_held());
  EXPECT_EQ(fs::file_size(file), 0u);  // never written
}

TEST(PrivateFolderTest, MakesParentsAcceptsExistingAndRefusesLinks) {
  fixtures::TempDir dir;
  const fs::path folder = dir / "stage" / "release";
  ASSERT_TRUE(create_private_folder(folder).has_value());
  // Loosening the mode first makes the second call prove that an existing folder is tightened back
  // to 0700.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(create_private_folder(folder).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The link leads to a folder that was just accepted, so the link itself is the reason for the
  // refusal.
  fs::create_directory_symlink(folder, dir / "link");
  EXPECT_EQ(code_of(create_private_folder(dir / "link")), VaultErrorCode::KeyStore);
}

}  // namespace
}  // namespace ledgrove::vault

/*
 * Checks the secret store that keeps the session secret and the local-read identity in the user's
 * files, both alone and beneath a DesktopState: round trips, staged identity changes, when the
 * folder appears, and which code each failure gives. Tests that touch files first build a
 * UserFolders, which redirects the environment to a temporary folder, and only then make a store.
 * The environment belongs to the whole process, so these tests must not run side by side in
 * threads of one process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/state/desktop_state.hpp"
#include "support/state_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

// Points local application data and the protection's master key at a temporary folder.
class UserFolders {
 public:
  // The old values are saved before setenv replaces them. Both base folders are created here
  // because the store makes its own folders beneath a base but does not make a missing base.
  UserFolders() {
    save("XDG_DATA_HOME", saved_data_);
    save("LOCALAPPDATA", saved_local_);
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "local");
    ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_.path() / "local").c_str(), 1);
  }
  // The variables are put back in the destructor body, before the members go, so they no longer
  // name the temporary folder when it is deleted.
  ~UserFolders() {
    restore("XDG_DATA_HOME", saved_data_);
    restore("LOCALAPPDATA", saved_local_);
  }
  [[nodiscard]] std::filesystem::path local() const { return dir_.path() / "local"; }
  [[nodiscard]] std::filesystem::path data_home() const { return dir_.path() / "data"; }
  [[nodiscard]] std::filesystem::path data_folder() const { return local() / "Varneth" / "Ledgrove" / "v1"; }

 private:
  // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
  // variable leaves `into` empty, which restore turns into unsetenv, while a variable set to an
  // empty text comes back as just that.
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* value = std::getenv(name)) into = value;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  fixtures::TempDir dir_;
  std::optional<std::string> saved_data_;
  std::optional<std::string> saved_local_;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Two calls with the same generation must give equal identities, since the tests compare a stored
// one with one built anew. The result is dereferenced unchecked, so the fixed arguments have to be
// acceptable ones.
LocalReadIdentity identity(std::uint32_t generation) {
  return *vault::new_local_read_identity("user-a", "ABCD1234", "owner", "123e4567-e89b-12d3-a456-426614174000",
                                         generation);
}

TEST(VaultSecretStore, KeepsTheSessionSecretAndTheIdentityInTheUserFiles) {
  UserFolders folders;
  auto store = make_user_secret_store();
  // value() proves that the read itself succeeded; the nullopt inside says that nothing is kept
  // yet.
  EXPECT_EQ(store->read_session_secret().value(), std::nullopt);
  EXPECT_EQ(store->read_local_read_identity().value(), std::nullopt);

  ASSERT_TRUE(store->write_session_secret(BearerToken(fixtures::kTokenA)));
  EXPECT_TRUE(std::filesystem::exists(folders.data_folder() / "desktop-session.dpapi"));
  EXPECT_EQ(store->read_session_secret().value()->text(), fixtures::kTokenA);

  // Saving only stages the change, and it must be finished or discarded before the identity can be
  // read again. The false says that no earlier unfinished change was dropped.
  EXPECT_EQ(store->save_local_read_identity(identity(1)).value(), false);
  EXPECT_EQ(store->read_local_read_identity().error(), StateCode::LocalReadIdentityRestoreFailed);  // staged
  ASSERT_TRUE(store->finish_identity_rotation());
  EXPECT_EQ(store->read_local_read_identity().value(), identity(1));

  EXPECT_EQ(store->save_local_read_identity(identity(2)).value(), false);
  // Discarding generation 2 brings back generation 1, the last one finished.
  ASSERT_TRUE(store->discard_identity_rotation());
  EXPECT_EQ(store->read_local_read_identity().value(), identity(1));

  // Generation 3 is left unfinished on purpose, so that the next save, a removal, has something to
  // drop and answers true. Finishing the removal then leaves neither 3 nor 1.
  ASSERT_TRUE(store->save_local_read_identity(identity(3)));
  EXPECT_EQ(store->save_local_read_identity(std::nullopt).value(), true);  // an unfinished change dropped
  ASSERT_TRUE(store->finish_identity_rotation());
  EXPECT_EQ(store->read_local_read_identity().value(), std::nullopt);
  // The change was already settled above, so a second finish has nothing to work on and is an
  // error.
  EXPECT_EQ(store->finish_identity_rotation().error(), StateCode::LocalReadIdentityPersistFailed);

  ASSERT_TRUE(store->delete_session_secret());
  // Deleting a secret that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(store->delete_session_secret());
  EXPECT_EQ(store->read_session_secret().value(), std::nullopt);
}

TEST(VaultSecretStore, TheDataFolderIsMadeByTheFirstWriteAndNoSooner) {
  UserFolders folders;
  {
    // A start reads both halves: nothing is made for a user who never signs in.
    DesktopState state;
    EXPECT_EQ(state.current_session().error(), StateCode::SessionRequired);
  }
  auto store = make_user_secret_store();
  EXPECT_EQ(store->read_session_secret().value(), std::nullopt);
  EXPECT_EQ(store->read_local_read_identity().value(), std::nullopt);
  // Without a folder, deleting still counts as done, but finishing or discarding fails because no
  // change is staged.
  EXPECT_TRUE(store->delete_session_secret());
  EXPECT_EQ(store->finish_identity_rotation().error(), StateCode::LocalReadIdentityPersistFailed);
  EXPECT_EQ(store->discard_identity_rotation().error(), StateCode::LocalReadIdentityPersistFailed);
  // The check is on the base folder, so it would catch even an empty parent folder left by one of
  // the calls above.
  EXPECT_TRUE(std::filesystem::is_empty(folders.local()));

  struct Row {
    const char* label;
    std::function<bool(DesktopSecretStore&)> write;
  };
  const std::vector<Row> rows = {
      {"the session secret",
       [](DesktopSecretStore& s) { return s.write_session_secret(BearerToken(fixtures::kTokenA)).has_value(); }},
      {"the local-read identity",
       [](DesktopSecretStore& s) { return s.save_local_read_identity(identity(1)).has_value(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each row starts without the folder; otherwise the second write would pass on the folder made
    // by the first.
    std::filesystem::remove_all(folders.local() / "Varneth");
    auto fresh = make_user_secret_store();
    ASSERT_TRUE(row.write(*fresh));
    // symlink_status looks at the entry itself and not at a link's target. The comparison is
    // exact: mode 0700, with nothing for group or others.
    EXPECT_EQ(std::filesystem::symlink_status(folders.data_folder()).permissions(), std::filesystem::perms::owner_all);
    EXPECT_FALSE(std::filesystem::is_empty(folders.data_folder()));
  }
}

TEST(VaultSecretStore, AFolderThatCannotBeMadeAtTheWriteAnswersTheUnavailableCodes) {
  UserFolders folders;
  // The parent "missing" does not exist either, so the store's base cannot be reached. Reads still
  // answer that nothing is kept, and only the writes fail.
  const std::filesystem::path base = folders.local() / "missing" / "local";
  ::setenv("LOCALAPPDATA", base.c_str(), 1);  // UserFolders puts the old value back
  auto store = make_user_secret_store();
  EXPECT_EQ(store->read_session_secret().value(), std::nullopt);
  EXPECT_EQ(store->read_local_read_identity().value(), std::nullopt);
  EXPECT_EQ(store->write_session_secret(BearerToken(fixtures::kTokenA)).error(), StateCode::SessionPersistUnavailable);
  EXPECT_EQ(store->save_local_read_identity(identity(1)).error(), StateCode::LocalReadIdentityUnavailable);
  // The failed writes must not leave "missing" behind.
  EXPECT_TRUE(std::filesystem::is_empty(folders.local()));
}

TEST(VaultSecretStore, UnresolvedHalvesAnswerTheirUnavailableCodes) {
  // Each half gets its own error in place of a folder. The session half then answers by operation,
  // with the persist code for a write and the restore code for a read or delete, while the
  // identity half gives one code for all four calls.
  auto store = make_vault_secret_store(std::unexpected(vault::SessionSecretError::FolderUnavailable),
                                       std::unexpected(vault::LocalSecretError::FolderUnavailable));
  EXPECT_EQ(store->write_session_secret(BearerToken(fixtures::kTokenA)).error(), StateCode::SessionPersistUnavailable);
  EXPECT_EQ(store->read_session_secret().error(), StateCode::SessionRestoreUnavailable);
  EXPECT_EQ(store->delete_session_secret().error(), StateCode::SessionRestoreUnavailable);
  EXPECT_EQ(store->save_local_read_identity(identity(1)).error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_EQ(store->finish_identity_rotation().error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_EQ(store->discard_identity_rotation().error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_EQ(store->read_local_read_identity().error(), StateCode::LocalReadIdentityUnavailable);

  // Start-up still succeeds; only the file steps fail.
  DesktopStateOptions options;
  options.secrets = std::move(store);
  DesktopState state(std::move(options));
  EXPECT_EQ(state.current_session().error(), StateCode::SessionRequired);
  EXPECT_EQ(state.local_read_identity().error(), StateCode::LocalReadIdentityUnavailable);
  EXPECT_TRUE(state.register_inputs(std::vector<std::filesystem::path>{"/d/a.csv"}));
}

// A sign-in over an identity file sealed under a master key that is gone replaces it, says so on
// standard error and signs in; any other file it cannot read refuses the sign-in as before, with
// nothing said and the file left as it was.
TEST(VaultSecretStore, ASignInReplacesOnlyAnIdentityFileWhoseSealNoLongerOpens) {
  // Compared whole, line break included, so any other output on standard error during the sign-in
  // fails the row.
  constexpr std::string_view kLine =
      "warning: the kept sign-in identity (local-read-identity.dpapi) no longer opens with this user's master key "
      "(master.key removed or replaced, or the machine identity changed): this sign-in replaces it\n";
  struct Row {
    const char* name;
    std::function<void(const UserFolders&)> spoil;
    bool signs_in;
  };
  const auto identity_file = [](const UserFolders& f) { return f.data_folder() / "local-read-identity.dpapi"; };
  const std::vector<Row> rows = {
      {"the master key removed",
       [](const UserFolders& f) {
         // Only the key goes. The identity file stays whole, which sets this row apart from the
         // two where the file itself is spoiled.
         std::filesystem::remove(f.data_home() / "dev.varneth.ledgrove.protection" / "master.key");
       },
       true},
      {"the file cut inside the blob's frame",
       [&](const UserFolders& f) { std::filesystem::resize_file(identity_file(f), 20); }, false},
      {"a directory in the file's place (it cannot be read)",
       [&](const UserFolders& f) {
         std::filesystem::remove(identity_file(f));
         std::filesystem::create_directory(identity_file(f));
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UserFolders folders;
    DesktopStateOptions options;
    options.secrets = make_user_secret_store();
    // session_of counts its expiry from kNow, so the state needs this clock for the session to
    // have an hour left whatever the machine's date.
    options.clock = [] { return fixtures::kNow; };
    DesktopState state(std::move(options));
    // This sign-in writes the identity file for user-a that the row then spoils, so it has to come
    // first.
    ASSERT_TRUE(fixtures::sign_in(state, fixtures::session_of("user-a"), fixtures::kTokenA));
    row.spoil(folders);
    // Recorded after the spoiling, as the condition a refused sign-in must leave untouched. Text
    // is read only from a regular file, as the directory row has none.
    const auto kind = std::filesystem::symlink_status(identity_file(folders)).type();
    const std::string before = kind == std::filesystem::file_type::regular ? file_text(identity_file(folders)) : "";

    // Capturing starts after the first sign-in and ends before the checks, so `said` holds only
    // what the second sign-in wrote.
    testing::internal::CaptureStderr();
    auto signed_in = fixtures::sign_in(state, fixtures::session_of("user-b"), fixtures::kTokenB);
    const std::string said = testing::internal::GetCapturedStderr();
    if (row.signs_in) {
      ASSERT_TRUE(signed_in) << to_text(signed_in.error());
      EXPECT_EQ(said, kLine);
      EXPECT_EQ(state.local_read_identity().value().user_id, "user-b");
      // A new store reads the files again, which shows that the replacement reached the disk and
      // not just the state's memory.
      auto store = make_user_secret_store();
      EXPECT_EQ(store->read_local_read_identity().value()->user_id, "user-b");
      EXPECT_EQ(store->read_session_secret().value()->text(), fixtures::kTokenB);
    } else {
      EXPECT_EQ(signed_in.error(), StateCode::LocalReadIdentityPersistFailed);
      EXPECT_EQ(said, "");
      EXPECT_EQ(std::filesystem::symlink_status(identity_file(folders)).type(), kind);
      if (kind == std::filesystem::file_type::regular) {
        EXPECT_EQ(file_text(identity_file(folders)), before);
      }
    }
  }
}

TEST(VaultSecretStore, AFileThatCannotBeReadIsARestoreFailure) {
  UserFolders folders;
  auto store = make_user_secret_store();
  ASSERT_TRUE(store->write_session_secret(BearerToken(fixtures::kTokenA)));
  // A file cut to 10 bytes must give an error, not the nullopt of an absent file, so damage is
  // never taken for being signed out.
  std::filesystem::resize_file(folders.data_folder() / "desktop-session.dpapi", 10);  // damaged
  EXPECT_EQ(store->read_session_secret().error(), StateCode::SessionRestoreFailed);
}

}  // namespace
}  // namespace ledgrove::desktop

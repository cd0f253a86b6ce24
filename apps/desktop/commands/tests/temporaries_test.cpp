// The hidden temporaries that the backup, the restore, the window's export and the local API's
// export write into a folder of the user's, and the leftovers of one killed midway as each of the
// others meets them in that folder: a leftover that a writer takes goes whole, with every
// companion that its own writer would have removed with it, and one that the writer does not
// take, or that is not provably ours, stays byte for byte.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/local_api/export_destination.hpp"
#include "ledgrove/platform/lock_file.hpp"
#include "ledgrove/platform/temporary_claim.hpp"
#include "ledgrove/platform/testing/other_process.hpp"
#include "ledgrove/vault/backup.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/export_workspace.hpp"

namespace ledgrove::desktop::commands {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every writer names its temporary after the file it makes; "copia.2026" ends in "." and digits,
// so a backup's temporary for it has the form of a window export's temporary too.
constexpr const char* kFileName = "copia.2026";

enum class Writer { Backup, Restore, WindowExport, LocalApiExport };

const char* name_of(Writer writer) {
  switch (writer) {
    case Writer::Backup: return "backup";
    case Writer::Restore: return "restore";
    case Writer::WindowExport: return "window export";
    case Writer::LocalApiExport: return "local API export";
  }
  return "";
}

// What each writer leaves when killed midway: its temporary and the companions that it removes
// with it when it fails (a database's journal, log and shared memory).
struct Leftover {
  Writer writer;
  std::string temporary;
  std::vector<std::string> companions;
};

const std::vector<Leftover>& leftovers() {
  static const std::vector<Leftover> all = {
      {Writer::Backup, ".copia.2026.1765843200000000001.partial", {"-journal", "-wal", "-shm"}},
      {Writer::Restore, std::string(vault::kRestoreTemporaryName), {"-journal", "-wal"}},
      {Writer::WindowExport, ".copia.2026.4242.0.partial", {}},
      {Writer::LocalApiExport, ".copia.2026.0123456789abcdef0123456789abcdef.tmp", {}},
  };
  return all;
}

// Whether `writer`'s rule takes `left`: the backup's takes every name of the window export's,
// and the window export's those of a backup for a name that ends in "." and digits.
bool takes(Writer writer, const Leftover& left) {
  if (writer == left.writer) return true;
  return (writer == Writer::Backup && left.writer == Writer::WindowExport) ||
         (writer == Writer::WindowExport && left.writer == Writer::Backup);
}

// The leftover's files, as its writer killed after making them leaves them: each with some bytes,
// and the temporary's lock file, made and locked by the writers' own claim, which nobody holds
// any more.
void leave_killed(const fs::path& folder, const Leftover& left) {
  const fs::path temporary = folder / left.temporary;
  ASSERT_EQ(platform::testing::signal_ending([&] {
              auto claim = platform::claim_temporary(temporary);
              if (!claim) ::_exit(1);
              write_file(temporary, "half written");
              for (const std::string& suffix : left.companions) write_file(temporary.string() + suffix, "half written");
              ::raise(SIGKILL);
            }),
            SIGKILL);
  ASSERT_TRUE(fs::exists(platform::temporary_lock_path(temporary)));
}

std::vector<std::string> names_of(const Leftover& left) {
  std::vector<std::string> names = {left.temporary, left.temporary + std::string(platform::kTemporaryLockSuffix)};
  for (const std::string& suffix : left.companions) names.push_back(left.temporary + suffix);
  return names;
}

class Temporaries : public ::testing::Test {
 protected:
  void SetUp() override {
    vault::WorkspaceKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i);
    auto opened = vault::open_vault(workspace_.path(), key, {});
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    auto made = vault::create_backup(*vault_, backup_file());
    ASSERT_TRUE(made.has_value()) << made.error().debug_text();
    backup_key_ = *made;
  }

  fs::path backup_file() const { return backups_.path() / "backup.db"; }

  // Runs the writer into `folder` and answers the names of what it made there.
  std::vector<std::string> write_into(Writer writer, const fs::path& folder) {
    switch (writer) {
      case Writer::Backup: {
        auto made = vault::create_backup(*vault_, folder / kFileName);
        EXPECT_TRUE(made.has_value()) << made.error().debug_text();
        return {kFileName};
      }
      case Writer::Restore: {
        auto restored = vault::restore_backup(backup_file(), backup_key_, folder);
        EXPECT_TRUE(restored.has_value()) << restored.error().debug_text();
        return {"workspace.db", "workspace.key"};
      }
      case Writer::WindowExport: {
        ExportFileOps ops;
        auto exported = export_demo_file(ops, folder / kFileName, "a;b\n");
        EXPECT_TRUE(exported.has_value()) << exported.error();
        return {kFileName};
      }
      case Writer::LocalApiExport: {
        ExportDestinations destinations(LockRank::Alone);
        auto handle = local_api::register_export_destination(destinations, folder);
        EXPECT_TRUE(handle.has_value());
        if (!handle) return {};
        auto exported = local_api::write_export_file(destinations, *handle, kFileName, [](int fd, std::uint64_t) {
          return ::write(fd, "a;b\n", 4) == 4;
        });
        EXPECT_TRUE(exported.has_value()) << (exported ? "" : exported.error());
        return {kFileName};
      }
    }
    return {};
  }

  TempDir workspace_;
  TempDir backups_;
  TempDir folders_;
  std::optional<vault::Vault> vault_;
  vault::WorkspaceKey backup_key_{};
};

TEST_F(Temporaries, EachWriterRemovesTheLeftoversItTakesWholeAndLeavesTheOthers) {
  int index = 0;
  for (const Leftover& left : leftovers()) {
    for (const Writer writer : {Writer::Backup, Writer::Restore, Writer::WindowExport, Writer::LocalApiExport}) {
      SCOPED_TRACE(std::string(name_of(left.writer)) + "'s leftover, then a " + name_of(writer));
      const fs::path folder = folders_.path() / std::to_string(index++);
      fs::create_directory(folder);
      write_file(folder / "notas.txt", "the user's own file");
      leave_killed(folder, left);
      const std::vector<std::string> before = names_in(folder);
      std::vector<std::string> placed = names_of(left);
      placed.emplace_back("notas.txt");
      std::sort(placed.begin(), placed.end());
      ASSERT_EQ(before, placed);
      std::vector<std::string> contents;
      for (const std::string& name : before) contents.push_back(read_file(folder / name));

      const std::vector<std::string> made = write_into(writer, folder);
      std::vector<std::string> after = names_in(folder);
      for (const std::string& name : made) EXPECT_EQ(std::erase(after, name), 1U) << name;
      if (takes(writer, left)) {
        EXPECT_EQ(after, std::vector<std::string>{"notas.txt"});
      } else {
        EXPECT_EQ(after, before);
      }
      for (std::size_t i = 0; i < before.size(); ++i) {
        if (fs::exists(folder / before[i])) {
          EXPECT_EQ(read_file(folder / before[i]), contents[i]) << before[i];
        }
      }
    }
  }
}

// A writer ended while its lock file's text was written (a signal, or a folder that stalled, at
// that write) leaves the text cut short, down to nothing: the next one of its kind takes that
// leftover whole all the same.
TEST_F(Temporaries, EachWriterRemovesItsOwnLeftoverWhoseLockFileWasCutShort) {
  int index = 0;
  for (const Leftover& left : leftovers()) {
    const std::string text = platform::temporary_lock_text(left.temporary);
    for (const std::string& cut : {std::string(), text.substr(0, text.size() / 2)}) {
      SCOPED_TRACE(std::string(name_of(left.writer)) + ", a lock file of " + std::to_string(cut.size()) + " bytes");
      const fs::path folder = folders_.path() / std::to_string(index++);
      fs::create_directory(folder);
      write_file(folder / "notas.txt", "the user's own file");
      const fs::path temporary = folder / left.temporary;
      write_file(temporary, "half written");
      for (const std::string& suffix : left.companions) write_file(temporary.string() + suffix, "half written");
      write_file(platform::temporary_lock_path(temporary), cut);

      const std::vector<std::string> made = write_into(left.writer, folder);
      std::vector<std::string> after = names_in(folder);
      for (const std::string& name : made) EXPECT_EQ(std::erase(after, name), 1U) << name;
      EXPECT_EQ(after, std::vector<std::string>{"notas.txt"});
    }
  }
}

// A backup's leftover that nobody can prove to be one of ours (a live backup still holds its
// lock, or the lock file is someone else's, or there is none), and our text beside a name no
// writer gives a temporary: every writer leaves each of them and their companions as they are.
TEST_F(Temporaries, WhatIsNotProvablyALeftoverOfOursStaysWithItsCompanions) {
  const Leftover& backup = leftovers().front();
  const fs::path folder = folders_.path();
  const fs::path live = folder / backup.temporary;
  leave_killed(folder, backup);
  platform::testing::OtherProcess other([&](const std::function<void()>& hold) {
    auto taken = platform::acquire_existing_lock_file(platform::temporary_lock_path(live));
    if (!taken) return 1;
    hold();
    return 0;
  });
  ASSERT_TRUE(other.holding());
  const auto place = [&](const std::string& temporary, const std::optional<std::string>& lock_text) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) write_file(folder / (temporary + suffix), "someone's file");
    if (lock_text) write_file(platform::temporary_lock_path(folder / temporary), *lock_text);
  };
  place(".copia.2026.1765843200000000002.partial", "someone's lock");
  place(".copia.2026.1765843200000000003.partial", std::nullopt);
  place(".copia.2026.1765843200000000004.partial",
        platform::temporary_lock_text(folder / ".copia.2026.1765843200000000005.partial"));
  write_file(folder / ".copia.2026.6.partial-journal.lock",
             platform::temporary_lock_text(folder / ".copia.2026.6.partial-journal"));
  const std::vector<std::string> before = names_in(folder);
  std::vector<std::string> contents;
  for (const std::string& name : before) contents.push_back(read_file(folder / name));

  for (const Writer writer : {Writer::Backup, Writer::Restore, Writer::WindowExport, Writer::LocalApiExport}) {
    SCOPED_TRACE(name_of(writer));
    const std::vector<std::string> made = write_into(writer, folder);
    std::vector<std::string> after = names_in(folder);
    for (const std::string& name : made) EXPECT_EQ(std::erase(after, name), 1U) << name;
    EXPECT_EQ(after, before);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(read_file(folder / before[i]), contents[i]) << before[i];
    for (const std::string& name : made) fs::remove(folder / name);
  }
  EXPECT_EQ(other.finish(), 0);
}

// A backup to "copia.2026" killed while SQLite writes its temporary, in another run of the
// program, and then an export from the window into the same folder: the export takes the backup's
// temporary for a leftover of its own, and it goes with all that the backup left beside it.
TEST_F(Temporaries, AWindowExportRemovesWhatABackupKilledMidwayLeftWhole) {
  const fs::path folder = folders_.path();
  write_file(folder / "notas.txt", "the user's own file");
  const TempDir other_workspace;
  EXPECT_EQ(platform::testing::signal_ending([&] {
              auto opened = vault::open_vault(other_workspace.path(), vault::WorkspaceKey{}, {});
              if (!opened) ::_exit(1);
              // The copy passes 8 KiB long before it is complete: the backup dies in the middle of it.
              std::signal(SIGXFSZ, SIG_DFL);
              const rlimit limit{8192, 8192};
              ::setrlimit(RLIMIT_FSIZE, &limit);
              (void)vault::create_backup(*opened, folder / kFileName);
            }),
            SIGXFSZ);
  std::vector<std::string> left = names_in(folder);
  std::erase(left, "notas.txt");
  ASSERT_GE(left.size(), 3U);  // the temporary, a companion at least and the lock file
  for (const std::string& name : left) EXPECT_TRUE(name.starts_with(".copia.2026.")) << name;
  EXPECT_TRUE(left.back().ends_with(".partial.lock")) << left.back();

  (void)write_into(Writer::WindowExport, folder);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"copia.2026", "notas.txt"}));
  EXPECT_EQ(read_file(folder / "notas.txt"), "the user's own file");
}

}  // namespace
}  // namespace ledgrove::desktop::commands

/*
 * Exercises sealing and opening bytes under a master key kept in a folder, against real files in a
 * temporary directory. The fixture names a key folder but does not create it, so the first seal or
 * open makes the key there, and later calls in the same test depend on that file. Failures are
 * told apart by kind: Malformed for bytes that are no blob, Rejected when the tag does not match
 * under the current key, Unavailable when the key file itself is unfit. The last tests cover
 * racing threads, oversized input and the per-user entry points.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ledgrove/platform/data_protection.hpp"

namespace ledgrove::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
// Copies the secret out so that the expectations can compare contents as plain vectors.
std::vector<std::uint8_t> to_vector(const SecretBytes& secret) { return {secret.data(), secret.data() + secret.size()}; }

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class DataProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place; dir_ is taken from it only
    // afterwards.
    char pattern[] = "/tmp/ledgrove-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the path is set. Neither "share" nor the key folder exists yet, and the oversized-input
    // test relies on that.
    keys_ = dir_ / "share" / std::string(kMasterKeyFolderName);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Seals under keys_. A failure is recorded without ending the test, since ASSERT cannot be used
  // in a function that returns a value, and the caller then gets an empty SecretBytes.
  SecretBytes protect(std::span<const std::uint8_t> input) {
    auto blob = protect_with_master_key(keys_, input);
    EXPECT_TRUE(blob.has_value()) << (blob ? "" : blob.error().message);
    return blob ? std::move(*blob) : SecretBytes();
  }

  fs::path dir_;
  fs::path keys_;
};

TEST_F(DataProtectionTest, RoundTripsEverySizeAndNeverGivesAnEmptyBlob) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> input(size);
    // The cast wraps at 256: index 36 gives 255 and index 37 gives 262, stored as 6.
    for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const SecretBytes blob = protect(input);
    // The fixed 36 bytes are 8 of magic, 12 of nonce and 16 of tag, so empty input still gives a
    // 36-byte blob and 100000 bytes give 100036.
    EXPECT_EQ(blob.size(), size + 36);
    auto plain = unprotect_with_master_key(keys_, blob.span());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(to_vector(*plain), input);
  }
}

TEST_F(DataProtectionTest, SameInputGivesDifferentBlobsThatBothOpen) {
  const auto input = bytes("workspace key");
  const SecretBytes first = protect(input);
  const SecretBytes second = protect(input);
  // Key and plaintext are the same in both calls, so equal blobs would mean the nonce was
  // repeated.
  EXPECT_NE(to_vector(first), to_vector(second));
  EXPECT_TRUE(unprotect_with_master_key(keys_, second.span()).has_value());
}

TEST_F(DataProtectionTest, AnyChangedByteOrTruncationFailsToOpen) {
  const SecretBytes blob = protect(bytes("secret"));
  const std::vector<std::uint8_t> good = to_vector(blob);
  // One position in each region: magic, nonce, ciphertext, tag. A changed magic is no blob at
  // all; past it only the tag can tell.
  const struct {
    // Offset into the blob. "secret" has 6 bytes, so the blob has 42: magic 0 to 7, nonce 8 to 19,
    // ciphertext 20 to 25, tag 26 to 41.
    std::size_t at;
    ProtectionFailure failure;
  } changes[] = {
      {0, ProtectionFailure::Malformed},  {7, ProtectionFailure::Malformed},
      {8, ProtectionFailure::Rejected},   {19, ProtectionFailure::Rejected},
      {20, ProtectionFailure::Rejected},  {25, ProtectionFailure::Rejected},
      {good.size() - 16, ProtectionFailure::Rejected}, {good.size() - 1, ProtectionFailure::Rejected},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.at);
    std::vector<std::uint8_t> changed = good;
    // Flipping one bit guarantees a different byte, whatever value was there.
    changed[change.at] ^= 0x01;
    auto opened = unprotect_with_master_key(keys_, changed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().failure, change.failure);
  }
  // Shorter than magic, nonce and tag is no blob; longer, the cut tag fails.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    auto opened = unprotect_with_master_key(keys_, std::span(good).first(length));
    ASSERT_FALSE(opened.has_value());
    // At 35 bytes the fixed parts do not fit. At 36 the cut blob parses as an empty ciphertext
    // whose last 16 bytes are not its tag, so it is Rejected instead.
    EXPECT_EQ(opened.error().failure, length < 36 ? ProtectionFailure::Malformed : ProtectionFailure::Rejected);
  }
}

TEST_F(DataProtectionTest, AnotherUsersKeyCannotOpenTheBlob) {
  const SecretBytes blob = protect(bytes("only mine"));
  // This folder has no key yet. The expected failure is still Rejected, not Unavailable: a missing
  // key is no error in itself.
  const fs::path other = dir_ / "other-user" / std::string(kMasterKeyFolderName);
  auto opened = unprotect_with_master_key(other, blob.span());
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message.empty());
  EXPECT_EQ(opened.error().failure, ProtectionFailure::Rejected);
}

TEST_F(DataProtectionTest, ARemovedMasterKeyIsMadeAnewAndTheOldBlobsAreRejected) {
  const SecretBytes blob = protect(bytes("sealed before"));
  fs::remove(keys_ / "master.key");
  auto opened = unprotect_with_master_key(keys_, blob.span());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().failure, ProtectionFailure::Rejected);
  // Opening makes a missing key too, not just sealing. The new key cannot open what the removed
  // one sealed.
  EXPECT_TRUE(fs::exists(keys_ / "master.key"));
}

TEST_F(DataProtectionTest, MasterKeyIsPrivateAndKeptAcrossCalls) {
  const SecretBytes blob = protect(bytes("x"));
  struct stat folder {};
  struct stat file {};
  // lstat does not follow links, so the modes and size checked are those of the entries
  // themselves.
  ASSERT_EQ(::lstat(keys_.c_str(), &folder), 0);
  ASSERT_EQ(::lstat((keys_ / "master.key").c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(file.st_size, 40);
  const auto key_before = read_file(keys_ / "master.key");
  EXPECT_TRUE(unprotect_with_master_key(keys_, blob.span()).has_value());
  EXPECT_EQ(read_file(keys_ / "master.key"), key_before);
  // Nothing but the key is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys_), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, AnUnusableMasterKeyIsRefusedAndNeverReplaced) {
  const SecretBytes blob = protect(bytes("x"));
  const fs::path key_file = keys_ / "master.key";
  const auto good = read_file(key_file);
  struct Case {
    const char* name;
    // Damages the key file in one way, given its path and its good bytes. Lambdas without captures
    // convert to this pointer.
    void (*spoil)(const fs::path& file, const std::vector<std::uint8_t>& good);
  };
  const Case cases[] = {
      {"one byte short", [](const fs::path& f, const std::vector<std::uint8_t>& g) {
         // Truncating keeps the existing file and its 0600 mode, so the length, 39 instead of 40,
         // is the only thing wrong.
         std::ofstream(f, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(g.data()), 39);
       }},
      {"wrong magic", [](const fs::path& f, const std::vector<std::uint8_t>& g) {
         auto copy = g;
         copy[0] = 'X';
         std::ofstream(f, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(copy.data()), 40);
       }},
      {"readable by others", [](const fs::path& f, const std::vector<std::uint8_t>&) { ::chmod(f.c_str(), 0644); }},
      {"a symbolic link", [](const fs::path& f, const std::vector<std::uint8_t>& g) {
         // The target sits beside the key folder with the good bytes and mode 0600, which leaves
         // the link as the only reason to refuse.
         const fs::path real = f.parent_path().parent_path() / "elsewhere.key";
         std::ofstream(real, std::ios::binary).write(reinterpret_cast<const char*>(g.data()), 40);
         ::chmod(real.c_str(), 0600);
         fs::remove(f);
         fs::create_symlink(real, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil(key_file, good);
    // For the link the empty vector is a filler; the comparison below skips that case.
    const auto spoiled = fs::is_symlink(key_file) ? std::vector<std::uint8_t>() : read_file(key_file);
    // The blob may be perfectly good: the key is what failed.
    auto opened = unprotect_with_master_key(keys_, blob.span());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().failure, ProtectionFailure::Unavailable);
    EXPECT_FALSE(protect_with_master_key(keys_, bytes("y")).has_value());
    if (!fs::is_symlink(key_file)) {
      EXPECT_EQ(read_file(key_file), spoiled);
    }
    // Put the good key back for the next case.
    fs::remove(key_file);
    // The spoiled entry is removed first, so this makes a regular file and does not write through
    // the link. The mode is set afterwards because a new file's mode follows the umask.
    std::ofstream(key_file, std::ios::binary).write(reinterpret_cast<const char*>(good.data()), 40);
    ::chmod(key_file.c_str(), 0600);
    // Proves the starting state is back; otherwise the next case could fail for this one's reason.
    ASSERT_TRUE(unprotect_with_master_key(keys_, blob.span()).has_value());
  }
}

TEST_F(DataProtectionTest, RacingFirstUsersAgreeOnOneMasterKey) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own slot without a lock and nothing
  // reallocates under them.
  std::vector<SecretBytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<std::uint8_t> input{static_cast<std::uint8_t>(i)};
      auto blob = protect_with_master_key(keys_, input);
      // A failed seal leaves the slot empty, which then fails to open in the checks after the
      // join.
      if (blob) blobs[static_cast<std::size_t>(i)] = std::move(*blob);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // Opens with the key that ended up in the folder, so a blob sealed under a different thread's
    // key would be rejected here.
    auto plain = unprotect_with_master_key(keys_, blobs[static_cast<std::size_t>(i)].span());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(to_vector(*plain), std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  // A second entry would be something a racing thread left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(keys_), fs::directory_iterator()), 1);
}

TEST_F(DataProtectionTest, InputOfFourGibibytesIsRefusedBeforeAnythingIsTouched) {
  // Address space only: the pages are never touched, so nothing is allocated.
  constexpr std::size_t kSize = 4294967296ULL;
  void* region = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(region), kSize);
  // The limit is checked in both directions, with an explicit folder and through the per-user
  // calls. The size is 2^32, one more than 32 bits can hold.
  for (const bool direction : {true, false}) {
    auto result = (direction ? protect_with_master_key(keys_, huge) : unprotect_with_master_key(keys_, huge));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "DPAPI input too large");
    auto through_user = (direction ? dpapi_protect(huge) : dpapi_unprotect(huge));
    ASSERT_FALSE(through_user.has_value());
    EXPECT_EQ(through_user.error().message, "DPAPI input too large");
  }
  // The fixture never made this folder, so its absence shows the size was refused before any key
  // was created.
  EXPECT_FALSE(fs::exists(keys_));
  ::munmap(region, kSize);
}

TEST_F(DataProtectionTest, TheUsersProtectionKeepsItsKeyUnderTheDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", (dir_ / "share").c_str(), 1);
  auto blob = dpapi_protect(bytes("abc"));
  ASSERT_TRUE(blob.has_value());
  EXPECT_TRUE(fs::exists(keys_ / "master.key"));
  // Opening with the explicit folder shows that both entry points use the same key and blob
  // format.
  auto plain = unprotect_with_master_key(keys_, blob->span());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(to_vector(*plain), bytes("abc"));
  // Tests the pointer, not the string, so a variable that was set but empty is restored as empty,
  // not removed.
  if (saved) {
    ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace ledgrove::platform

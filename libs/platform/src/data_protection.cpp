/*
 * Encrypts and authenticates byte strings with AES-256-GCM under a key that belongs to one user on
 * one machine, and opens them again. Protect and unprotect both run through with_master_key, which
 * loads a random master key from a private folder, creating it on first use, and derives the data
 * key from it with HKDF, salted with the machine identity. seal or open then does the cipher work
 * on that derived key; the master key itself never encrypts data. Losing the key file, or changing
 * the machine identity or a derivation constant, leaves earlier blobs unopenable.
 */
#include "ledgrove/platform/data_protection.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/platform/file_security.hpp"
#include "ledgrove/platform/files.hpp"
#include "ledgrove/platform/known_folders.hpp"
#include "ledgrove/platform/random.hpp"

namespace ledgrove::platform {
namespace {

// Master key file: magic + 32 key bytes, nothing else.
constexpr std::string_view kMasterKeyMagic = "LGMASTK1";
constexpr std::size_t kMasterKeyBytes = 32;
// 8 magic bytes + 32 key bytes = 40, and read_master_key accepts exactly that length.
constexpr std::size_t kMasterKeyFileBytes = kMasterKeyMagic.size() + kMasterKeyBytes;

// Blob: magic (also the associated data) + nonce + ciphertext + tag.
constexpr std::string_view kBlobMagic = "LGDPAPI1";
// 12 bytes is the nonce length GCM uses by default, so seal and open never set one on the context.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// 8 + 12 + 16 = 36 bytes on top of the input, which is also the size of the blob for an empty
// input.
constexpr std::size_t kBlobOverhead = kBlobMagic.size() + kNonceBytes + kTagBytes;

// What the data key is derived for, and the prefix of the machine-bound salt.
constexpr std::string_view kDerivationInfo = "ledgrove data protection v1";
constexpr std::string_view kSaltPrefix = "ledgrove machine:";
constexpr std::size_t kMachineIdLimit = 256;

// OpenSSL takes lengths as int; the input is fed in pieces well below that.
constexpr std::size_t kCipherChunk = std::size_t{1} << 30;

using MasterKey = std::array<std::uint8_t, kMasterKeyBytes>;

// Leaves the failure kind at its default; only open names a kind of its own, Malformed or
// Rejected.
ProtectionError failure(std::string message) { return ProtectionError{std::move(message)}; }

ProtectionError system_failure(std::string_view what, const std::error_code& error) {
  return failure(std::string(what) + ": " + error.message());
}

// A view of the same memory, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The machine identity, without its line end; empty when the system has none.
std::string machine_identity() {
  // The first file that gives a non-empty text wins. One that is missing, unreadable, empty or
  // nothing but trailing blanks falls through to the next, so the order decides the salt where
  // both exist with different contents.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto file = open_for_reading(path);
    if (!file) continue;
    auto bytes = file->read_up_to(kMachineIdLimit);
    if (!bytes || bytes->empty()) continue;
    // Trailing line ends and spaces are cut so that "abc\n" and "abc" give the same salt, and with
    // it the same data key.
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) return text;
  }
  return {};
}

// Parents are created as needed, but only the last folder is made with mode 0700 and then
// restricted; the parents keep whatever mode they get or already have.
std::expected<void, ProtectionError> prepare_master_folder(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(system_failure("cannot create the data folder", error));
  // An existing folder is the normal case after the first run, and another process may also make
  // it at the same moment, so file_exists is no failure. The restriction below then applies to old
  // and new folders alike.
  if (auto made = make_directory(folder, 0700); !made && made.error() != std::errc::file_exists)
    return std::unexpected(system_failure("cannot create the master key folder", made.error()));
  if (auto restricted = restrict_to_current_user(folder); !restricted)
    return std::unexpected(system_failure("master key folder is not private", restricted.error()));
  return {};
}

// Reads the master key file; nullopt when it does not exist.
std::expected<std::optional<MasterKey>, ProtectionError> read_master_key(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) {
    // Only a missing file counts as "no key yet". Any other error must stay an error, or
    // load_master_key would go on to create a key while one is there but cannot be opened.
    if (file.error() == std::errc::no_such_file_or_directory) return std::optional<MasterKey>();
    return std::unexpected(system_failure("cannot open the master key", file.error()));
  }
  struct stat st {};
  // Inspects the open descriptor, not the path, so the owner and mode checked belong to the very
  // file that is read below.
  if (::fstat(file->descriptor(), &st) != 0)
    return std::unexpected(system_failure("cannot inspect the master key", {errno, std::system_category()}));
  // A key file anyone else could read or write no longer protects anything: refuse, never fix.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600)
    return std::unexpected(failure("master key file is not private"));
  // Asks for one byte more than a valid file has: a file that is too long then shows up as 41
  // bytes and is refused, instead of passing as its first 40.
  auto bytes = file->read_up_to(kMasterKeyFileBytes + 1);
  if (!bytes) return std::unexpected(system_failure("cannot read the master key", bytes.error()));
  // The length is compared first, so the magic comparison and the key copy below never read past a
  // short file.
  if (bytes->size() != kMasterKeyFileBytes ||
      std::memcmp(bytes->data(), kMasterKeyMagic.data(), kMasterKeyMagic.size()) != 0)
    return std::unexpected(failure("master key file is damaged"));
  MasterKey key{};
  std::memcpy(key.data(), bytes->data() + kMasterKeyMagic.size(), kMasterKeyBytes);
  return std::optional<MasterKey>(key);
}

// Writes a fresh key under a private temporary name and places it only where no key exists.
std::expected<void, ProtectionError> create_master_key(const std::filesystem::path& folder,
                                                       const std::filesystem::path& path) {
  // Bytes 0 to 7 take the magic and bytes 8 to 39 the random key, the layout read_master_key
  // expects.
  SecretBytes content(kMasterKeyFileBytes);
  std::memcpy(content.data(), kMasterKeyMagic.data(), kMasterKeyMagic.size());
  if (auto drawn = fill_random(content.span().subspan(kMasterKeyMagic.size())); !drawn)
    return std::unexpected(system_failure("random generator failed", drawn.error()));
  std::array<std::uint8_t, 8> tag{};
  if (auto drawn = fill_random(tag); !drawn)
    return std::unexpected(system_failure("random generator failed", drawn.error()));
  // The process id and 8 random bytes, written as 16 hex digits, keep writers that run at the same
  // time off each other's temporary file.
  std::string name = "." + std::string(kMasterKeyFileName) + "." + std::to_string(current_process_id()) + ".";
  for (const std::uint8_t byte : tag) {
    constexpr char kDigits[] = "0123456789abcdef";
    // High half first: the byte 0xa7 becomes "a7".
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0xf]);
  }
  name += ".partial";
  // Placed only where no key exists yet: another process that was first has its key used by
  // everyone, and this one's temporary file is gone with the failed move.
  auto written = write_whole_file(folder / name, path, content.span(), Replace::No, 0600);
  // Only file_exists at the move step means that another process won. The same code from an
  // earlier step concerns the temporary file and stays an error.
  if (!written && written.error().step == WriteStep::Move && written.error().code == std::errc::file_exists)
    written = {};
  if (!written) {
    const char* what = written.error().step == WriteStep::Move ? "cannot place the master key"
                                                               : "cannot create the master key";
    return std::unexpected(system_failure(what, written.error().code));
  }
  return {};
}

// Finds the key or creates it, then returns what the file holds. Unprotecting in a folder without
// a key creates one too; a well-formed blob from elsewhere then fails its tag check.
std::expected<MasterKey, ProtectionError> load_master_key(const std::filesystem::path& folder) {
  if (auto prepared = prepare_master_folder(folder); !prepared) return std::unexpected(prepared.error());
  const std::filesystem::path path = folder / kMasterKeyFileName;
  auto existing = read_master_key(path);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return **existing;
  if (auto created = create_master_key(folder, path); !created) return std::unexpected(created.error());
  // Reads the key back instead of using the one just generated, since create_master_key also
  // succeeds when another process placed its key first. Sealing with the losing key would give a
  // blob that nothing could open later.
  auto placed = read_master_key(path);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return std::unexpected(failure("master key vanished"));
  return **placed;
}

std::expected<MasterKey, ProtectionError> derive_data_key(const MasterKey& master) {
  // With the identity "abc" the salt is "ledgrove machine:abc"; without one it is the prefix
  // alone. A key file and blob copied to a machine with another identity therefore do not open
  // there.
  std::string salt = std::string(kSaltPrefix) + machine_identity();
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
  if (!kdf) return std::unexpected(failure("HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
  if (!context) return std::unexpected(failure("HKDF unavailable"));
  // A mutable array because the parameter constructor takes a non-const pointer; the length 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  std::array<OSSL_PARAM, 5> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(master.data()), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kDerivationInfo.data()),
                                        kDerivationInfo.size()),
      OSSL_PARAM_construct_end()};
  // The size of this array sets how much HKDF produces: 32 bytes, the key length of AES-256.
  MasterKey key{};
  if (EVP_KDF_derive(context.get(), key.data(), key.size(), params.data()) != 1)
    return std::unexpected(failure("key derivation failed"));
  return key;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Runs the input through the cipher into `out` (which has room for it).
bool update_in_chunks(EVP_CIPHER_CTX* context, std::span<const std::uint8_t> input, std::uint8_t* out, bool encrypt) {
  // An empty input skips the loop and succeeds. With 2.5 GiB the pieces are 1 GiB, 1 GiB and 0.5
  // GiB, each of which fits the int length.
  std::size_t done = 0;
  while (done < input.size()) {
    const std::size_t piece = std::min(kCipherChunk, input.size() - done);
    int produced = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(context, out + done, &produced, input.data() + done, static_cast<int>(piece))
                           : EVP_DecryptUpdate(context, out + done, &produced, input.data() + done, static_cast<int>(piece));
    // GCM gives out as many bytes as it takes in, so `done` can serve as the offset into both
    // buffers; any other count is treated as failure.
    if (ok != 1 || static_cast<std::size_t>(produced) != piece) return false;
    done += piece;
  }
  return true;
}

ProtectResult seal(const MasterKey& key, std::span<const std::uint8_t> input) {
  // Sized once for the whole blob, so the parts are written in place. For 100 input bytes: magic
  // at 0, nonce at 8, ciphertext at 20, tag at 120, 136 bytes in all.
  SecretBytes blob(kBlobOverhead + input.size());
  std::memcpy(blob.data(), kBlobMagic.data(), kBlobMagic.size());
  std::uint8_t* nonce = blob.data() + kBlobMagic.size();
  // A new nonce for every call: GCM loses its protection when a nonce repeats under one key, and
  // the data key is the same on each call. It also makes equal inputs give different blobs.
  if (auto drawn = fill_random({nonce, kNonceBytes}); !drawn)
    return std::unexpected(system_failure("random generator failed", drawn.error()));
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int produced = 0;
  std::uint8_t* body = nonce + kNonceBytes;
  // The order is fixed by GCM: key and nonce, then the magic as associated data (a null output
  // pointer marks it as such), then the input, then the final step, and only after that can the
  // tag be read.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &produced, bytes_of(kBlobMagic).data(),
                        static_cast<int>(kBlobMagic.size())) != 1 ||
      !update_in_chunks(context.get(), input, body, true) ||
      EVP_EncryptFinal_ex(context.get(), body + input.size(), &produced) != 1 || produced != 0 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + input.size()) != 1)
    return std::unexpected(failure("encryption failed"));
  return blob;
}

ProtectResult open(const MasterKey& key, std::span<const std::uint8_t> blob) {
  // The size test comes first and keeps the subtraction below from wrapping around. A blob of
  // exactly 36 bytes passes and stands for an empty plaintext.
  if (blob.size() < kBlobOverhead || std::memcmp(blob.data(), kBlobMagic.data(), kBlobMagic.size()) != 0)
    return std::unexpected(ProtectionError{"not a protected blob", ProtectionFailure::Malformed});
  const std::uint8_t* nonce = blob.data() + kBlobMagic.size();
  const std::span<const std::uint8_t> body = blob.subspan(kBlobMagic.size() + kNonceBytes,
                                                          blob.size() - kBlobOverhead);
  std::array<std::uint8_t, kTagBytes> tag{};
  std::memcpy(tag.data(), blob.data() + blob.size() - kTagBytes, kTagBytes);
  // Decrypted bytes are unverified until the final step accepts the tag, so this buffer is
  // returned only after it; on every failure it is zeroed as it goes out of scope.
  SecretBytes plain(body.size());
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int produced = 0;
  std::array<std::uint8_t, 16> tail{};
  // Mirrors seal: the same magic must go in as associated data, or the tag cannot match. The
  // expected tag has to be set before the final step, which does the comparison.
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &produced, bytes_of(kBlobMagic).data(),
                        static_cast<int>(kBlobMagic.size())) != 1 ||
      !update_in_chunks(context.get(), body, plain.data(), false) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1)
    return std::unexpected(failure("decryption failed"));
  // Only the tag check speaks about the blob itself; everything before it is the library's.
  if (EVP_DecryptFinal_ex(context.get(), tail.data(), &produced) != 1)
    return std::unexpected(ProtectionError{"blob does not open with this user's key", ProtectionFailure::Rejected});
  return plain;
}

enum class Direction : std::uint8_t { Protect, Unprotect };

ProtectResult with_master_key(const std::filesystem::path& master_key_folder, std::span<const std::uint8_t> input,
                              Direction direction) {
  // Checked first, before any file is touched: the limit mirrors a 32-bit length field.
  if (input.size() >= kProtectInputLimit) return std::unexpected(failure("DPAPI input too large"));
  auto master = load_master_key(master_key_folder);
  if (!master) return std::unexpected(master.error());
  auto data_key = derive_data_key(*master);
  // Zeroed before the derivation result is looked at, so the success and the failure path both
  // pass through here.
  secure_zero(master->data(), master->size());
  if (!data_key) return std::unexpected(data_key.error());
  // The result is kept in a variable so that the data key can be zeroed before returning, whether
  // the cipher step succeeded or not.
  ProtectResult result = direction == Direction::Protect ? seal(*data_key, input) : open(*data_key, input);
  secure_zero(data_key->data(), data_key->size());
  return result;
}

ProtectResult with_user_key(std::span<const std::uint8_t> input, Direction direction) {
  // Repeats the check of with_master_key so that an oversized input is refused before the user's
  // data folder is looked up.
  if (input.size() >= kProtectInputLimit) return std::unexpected(failure("DPAPI input too large"));
  auto home = user_data_home();
  if (!home) return std::unexpected(system_failure("no user data folder", home.error()));
  return with_master_key(*home / kMasterKeyFolderName, input, direction);
}

}  // namespace

// For callers that choose the key folder themselves; a blob opens only with the key from the
// folder it was protected with.
ProtectResult protect_with_master_key(const std::filesystem::path& master_key_folder,
                                      std::span<const std::uint8_t> input) {
  return with_master_key(master_key_folder, input, Direction::Protect);
}

ProtectResult unprotect_with_master_key(const std::filesystem::path& master_key_folder,
                                        std::span<const std::uint8_t> input) {
  return with_master_key(master_key_folder, input, Direction::Unprotect);
}

// Uses the key folder under the current user's data home, so another user, with another home and
// key, cannot open the result.
ProtectResult dpapi_protect(std::span<const std::uint8_t> input) { return with_user_key(input, Direction::Protect); }

ProtectResult dpapi_unprotect(std::span<const std::uint8_t> input) { return with_user_key(input, Direction::Unprotect); }

}  // namespace ledgrove::platform

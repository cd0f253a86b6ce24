/*
 * Streams a release into a new private stage file and removes files that earlier runs left behind.
 * download_release hands a sink to the fetcher, which feeds it the response head and then the
 * chunks; the sink writes, counts and hashes them in one pass. Afterwards size, flush, digest and
 * close are checked in that order, and a failure deletes the stage file. On success the file stays
 * on disk and the caller owns the returned path.
 */
#include "ledgrove/desktop/updater/download.hpp"

#include <dirent.h>

#include <optional>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/contracts/utf8.hpp"

namespace ledgrove::desktop {
namespace {

namespace fs = std::filesystem;

// Holds references to the folder and the random source, so it must not outlive the call that made
// it.
class StageFileSink final : public ResponseSink {
 public:
  StageFileSink(std::uint64_t expected_size, const fs::path& folder, const RandomSource& random)
      : expected_size_(expected_size), folder_(folder), random_(random) {}

  // The stage file is created only after status and length are accepted, so a refused response
  // leaves no file; a missing length is accepted and the final size check decides.
  bool on_head(const FetchHead& head) override {
    if (head.status < 200 || head.status > 299) return false;
    if (head.content_length && *head.content_length != expected_size_) return false;
    auto stage = create_private_stage_file(folder_, random_);
    if (!stage) return false;
    stage_ = std::move(*stage);
    return true;
  }

  bool on_chunk(std::span<const std::uint8_t> bytes) override {
    if (!stage_) return false;
    // The chunk that would carry the total past the expected size is never written.
    if (total_ + bytes.size() < total_ || total_ + bytes.size() > expected_size_) return false;
    // Counted before the write but hashed after it: a failed write leaves the digest short, so the
    // final comparison cannot match.
    total_ += bytes.size();
    if (!stage_->file.write_all(bytes)) return false;
    digest_.update(bytes.data(), bytes.size());
    return true;
  }

  std::optional<StageFile>& stage() { return stage_; }
  std::uint64_t total() const { return total_; }
  contracts::Sha256& digest() { return digest_; }

 private:
  std::uint64_t expected_size_;
  const fs::path& folder_;
  const RandomSource& random_;
  std::optional<StageFile> stage_;
  std::uint64_t total_ = 0;
  contracts::Sha256 digest_;
};

bool is_lower_hex_text(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Lengths: 32 digits plus ".stage" is 38; the 25-character marker prefix plus 16 digits is 41.
bool is_leftover_name(std::string_view name) {
  if (is_installer_file_name(name)) return true;
  if (name.size() == 38 && name.ends_with(".stage") && is_lower_hex_text(name.substr(0, 32))) return true;
  constexpr std::string_view kMarkerTemporary = "pending-install.json.tmp-";
  return name.size() == 41 && name.starts_with(kMarkerTemporary) && is_lower_hex_text(name.substr(25));
}

}  // namespace

ReleaseResult<fs::path> download_release(std::string_view url, Fetcher& fetcher, std::string_view expected_sha256,
                                         const fs::path& folder, std::uint64_t expected_size,
                                         const RandomSource& random) {
  LEDGROVE_TRY(ensure_private_folder(folder));
  StageFileSink sink(expected_size, folder, random);
  const auto fetched = fetcher.get(url, kDownloadTimeouts, sink);
  std::optional<StageFile>& stage = sink.stage();
  const auto fail = [&](ReleaseError error) -> ReleaseResult<fs::path> {
    if (stage) {
      (void)stage->file.close();
      (void)platform::remove_file(stage->path);
    }
    return std::unexpected(error);
  };
  if (!fetched || !stage) return fail(ReleaseError::InstallerUnavailable);
  if (sink.total() != expected_size) return fail(ReleaseError::InstallerUnavailable);
  if (!stage->file.sync()) return fail(ReleaseError::InstallerUnavailable);
  // Covers the bytes as received, without reading the file back. Only this mismatch answers
  // Invalid; a short or unwritable download is InstallerUnavailable.
  if (hex_lower(sink.digest().finish()) != expected_sha256) return fail(ReleaseError::Invalid);
  if (!stage->file.close()) return fail(ReleaseError::InstallerUnavailable);
  return stage->path;
}

// Cannot tell a stage file in use from an abandoned one, so call it only while nothing is staging
// in the folder. Links and folders with matching names are kept.
void clean_stage_leftovers(const fs::path& folder) {
  auto facts = entry_facts(folder);
  if (!facts || facts->kind != platform::EntryKind::Directory) return;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!contracts::is_valid_utf8(name) || !is_bare_name(name) || !is_leftover_name(name)) continue;
    const fs::path path = folder / name;
    auto own = entry_facts(path);
    if (!own || own->kind != platform::EntryKind::File) continue;
    (void)platform::remove_file(path);
  }
  ::closedir(listing);
}

}  // namespace ledgrove::desktop

/*
 * Implements three places for export output to go: a counter that only measures, a string in
 * memory and a buffered file. Each keeps a position that writes advance and seeks move, and the
 * seeks share seek_target, so all three resolve a target by the same rules. Failures come back as
 * IoError values holding a text, with the system's message added for file operations.
 */
#include "ledgrove/engine/export/sink.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "ledgrove/platform/stream_file.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Large enough that an export's pieces (8 KiB CSV buffers, 64 KiB deflate output) gather into
// few system calls.
constexpr std::size_t kFileBufferBytes = 1 << 20;

IoError invalid_seek() { return IoError{IoErrorKind::InvalidInput, std::string(kInvalidSeek)}; }

IoError file_error(std::string_view what, int error_number) {
  std::string text(what);
  text += ": ";
  text += std::generic_category().message(error_number);
  return IoError{IoErrorKind::Other, std::move(text)};
}

// The position a seek asks for, from the sink's current position and length.
IoResult<std::uint64_t> seek_target(SeekFrom target, std::uint64_t position, std::uint64_t length) {
  // The length matters only for a seek from the end, which lets FileSink pass 0 for the other
  // origins.
  switch (target.origin) {
    case SeekFrom::Origin::Start: return target.start_offset;
    case SeekFrom::Origin::End: return offset_position(length, target.delta);
    case SeekFrom::Origin::Current: return offset_position(position, target.delta);
  }
  return std::unexpected(invalid_seek());
}

}  // namespace

// Moves base by a signed distance and refuses to wrap past either end. From 10, a delta of -3 is
// taken as 2 + 1 = 3 backward and gives 7, while from 2 the same delta is refused.
std::expected<std::uint64_t, IoError> offset_position(std::uint64_t base, std::int64_t delta) noexcept {
  if (delta >= 0) {
    const auto forward = static_cast<std::uint64_t>(delta);
    if (forward > kMaxU64 - base) return std::unexpected(invalid_seek());
    return base + forward;
  }
  // -(delta + 1) + 1 avoids negating the smallest int64.
  const std::uint64_t backward = static_cast<std::uint64_t>(-(delta + 1)) + 1;
  if (backward > base) return std::unexpected(invalid_seek());
  return base - backward;
}

// --- counting sink ---------------------------------------------------------------------------

IoResult<std::uint64_t> LimitedExportWriter::write(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  // Once the limit is passed, writes succeed again, so the status of a later call does not tell
  // the outcome. Callers have to ask exceeded().
  if (exceeded_) {
    // Past the limit the sink only measures; the export already failed once.
    position_ = n > kMaxU64 - position_ ? kMaxU64 : position_ + n;
    if (position_ > length_) length_ = position_;
    return n;
  }
  // Checked first, because the sum in the limit test below could otherwise wrap around and look
  // small.
  if (n > kMaxU64 - position_) return std::unexpected(IoError{IoErrorKind::Other, std::string(kExportCounterOverflow)});
  // Ending exactly on the limit is allowed: with a limit of 100 and a position of 90, 10 bytes
  // pass and 11 are refused. A refused write does not move the position.
  if (position_ + n > limit_) {
    exceeded_ = true;
    return std::unexpected(IoError{IoErrorKind::Other, std::string(kExportByteLimitExceeded)});
  }
  position_ += n;
  // The length is the furthest point reached. Writing 100 bytes, seeking to 20 and writing 10
  // leaves the position at 30 and the length at 100.
  if (position_ > length_) length_ = position_;
  return n;
}

IoResult<std::uint64_t> LimitedExportWriter::seek(SeekFrom target) {
  auto next = seek_target(target, position_, length_);
  if (!next) return next;
  // A seek is not held to the limit or the length. The next write is judged from the new position.
  position_ = *next;
  return position_;
}

// --- memory sink -----------------------------------------------------------------------------

IoResult<std::uint64_t> MemorySink::write(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  if (n > kMaxU64 - position_ || position_ + n > bytes_.max_size()) {
    return std::unexpected(IoError{IoErrorKind::Other, "memory sink full"});
  }
  // The cast loses nothing, since the check above keeps the position within the string's maximum
  // size.
  const auto at = static_cast<std::size_t>(position_);
  // A seek past the end followed by a write fills the gap with zero bytes.
  if (at > bytes_.size()) bytes_.resize(at, '\0');
  // The part over existing bytes replaces them and the rest is appended: with 10 bytes held and
  // the position at 8, a write of 5 replaces 2, appends 3 and leaves 13.
  const std::size_t overlap = std::min(bytes.size(), bytes_.size() - at);
  bytes_.replace(at, overlap, bytes.data(), overlap);
  bytes_.append(bytes.substr(overlap));
  position_ += n;
  return n;
}

IoResult<std::uint64_t> MemorySink::seek(SeekFrom target) {
  auto next = seek_target(target, position_, bytes_.size());
  if (!next) return next;
  position_ = *next;
  return position_;
}

// --- file sink -------------------------------------------------------------------------------

void FileSink::Closer::operator()(std::FILE* file) const noexcept { (void)std::fclose(file); }

IoResult<FileSink> FileSink::create(const std::filesystem::path& path) {
  // Cleared so that a failure that sets no error number is not reported with one left over from an
  // earlier call. The other file operations that do this have the same reason.
  errno = 0;
  std::unique_ptr<std::FILE, Closer> file(platform::open_stream_for_writing(path));
  if (!file) return std::unexpected(file_error("cannot create file", errno));
  auto buffer = std::make_unique<char[]>(kFileBufferBytes);
  // setvbuf must come before any other operation on the stream. The stream uses this memory until
  // it is closed, so the sink takes over both.
  if (std::setvbuf(file.get(), buffer.get(), _IOFBF, kFileBufferBytes) != 0) {
    return std::unexpected(file_error("cannot buffer file", errno));
  }
  return FileSink(std::move(file), std::move(buffer));
}

IoResult<std::uint64_t> FileSink::write(std::string_view bytes) {
  if (!file_) return std::unexpected(IoError{IoErrorKind::Other, "file is closed"});
  if (bytes.empty()) return 0;
  errno = 0;
  // Success may only mean that the bytes are in the stream's buffer. A full disk can show up as
  // late as flush or close.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
    return std::unexpected(file_error("file write failed", errno));
  }
  return bytes.size();
}

IoStatus FileSink::flush() {
  if (!file_) return std::unexpected(IoError{IoErrorKind::Other, "file is closed"});
  errno = 0;
  if (std::fflush(file_.get()) != 0) return std::unexpected(file_error("file flush failed", errno));
  return {};
}

IoResult<std::uint64_t> FileSink::seek(SeekFrom target) {
  if (!file_) return std::unexpected(IoError{IoErrorKind::Other, "file is closed"});
  const std::int64_t position = platform::tell_stream(file_.get());
  if (position < 0) return std::unexpected(file_error("file seek failed", errno));
  std::uint64_t length = 0;
  if (target.origin == SeekFrom::Origin::End) {
    if (platform::seek_stream(file_.get(), 0, SEEK_END) != 0) return std::unexpected(file_error("file seek failed", errno));
    const std::int64_t end = platform::tell_stream(file_.get());
    // Finding the length moves the stream to its end. The old position is restored before the
    // target is worked out, so a refused target leaves the stream where it was.
    if (end < 0 || platform::seek_stream(file_.get(), position, SEEK_SET) != 0) {
      return std::unexpected(file_error("file seek failed", errno));
    }
    length = static_cast<std::uint64_t>(end);
  }
  auto next = seek_target(target, static_cast<std::uint64_t>(position), length);
  if (!next) return next;
  // A file offset is signed: anything beyond its range cannot be reached.
  if (*next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(invalid_seek());
  }
  if (platform::seek_stream(file_.get(), static_cast<std::int64_t>(*next), SEEK_SET) != 0) {
    return std::unexpected(file_error("file seek failed", errno));
  }
  return *next;
}

IoStatus FileSink::close() {
  // Closing twice is harmless: the second call finds no stream and succeeds.
  if (!file_) return {};
  // Ownership is given up first, because fclose ends the stream even when it fails and the Closer
  // must not close it again. Calling close reports that failure, while the Closer discards it.
  std::FILE* file = file_.release();
  errno = 0;
  if (std::fclose(file) != 0) return std::unexpected(file_error("file close failed", errno));
  return {};
}

}  // namespace ledgrove::engine

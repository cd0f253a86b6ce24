#pragma once
// The byte sinks the exporters write to. An exporter never opens a file: it is handed one sink
// (a file, memory, or the counting sink that measures an export without storing it) and writes,
// flushes and seeks through this one interface, so the same code serves every destination.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace ledgrove::engine {

// What a caller can do about a failed sink operation: fix the call (a seek outside the file) or
// give up on the destination.
enum class IoErrorKind : std::uint8_t { Other = 0, InvalidInput = 1 };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

// A seek target: an absolute offset, or a signed distance from the end or the current position.
struct SeekFrom {
  enum class Origin : std::uint8_t { Start = 0, End = 1, Current = 2 };
  Origin origin = Origin::Start;
  std::uint64_t start_offset = 0;  // for Start
  std::int64_t delta = 0;          // for End and Current

  [[nodiscard]] static SeekFrom start(std::uint64_t offset) noexcept { return {Origin::Start, offset, 0}; }
  [[nodiscard]] static SeekFrom end(std::int64_t d) noexcept { return {Origin::End, 0, d}; }
  [[nodiscard]] static SeekFrom current(std::int64_t d) noexcept { return {Origin::Current, 0, d}; }
};

// `base` moved by the signed `delta`, or nothing when the result leaves 0..2^64-1.
[[nodiscard]] std::expected<std::uint64_t, IoError> offset_position(std::uint64_t base, std::int64_t delta) noexcept;

// A seekable byte sink. A successful write has taken all the bytes (it answers their count);
// seeking answers the new position and never changes what was written.
class ExportSink {
 public:
  virtual ~ExportSink() = default;
  [[nodiscard]] virtual IoResult<std::uint64_t> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual IoStatus flush() = 0;
  [[nodiscard]] virtual IoResult<std::uint64_t> seek(SeekFrom target) = 0;

 protected:
  ExportSink() = default;
  ExportSink(const ExportSink&) = default;
  ExportSink& operator=(const ExportSink&) = default;
};

// The size every desktop export is bounded by before it reaches a file.
inline constexpr std::uint64_t kExportByteLimit = 104'857'600;

inline constexpr std::string_view kExportByteLimitExceeded = "export byte limit exceeded";
inline constexpr std::string_view kExportCounterOverflow = "export counter overflow";
inline constexpr std::string_view kInvalidSeek = "invalid seek";

// The counting sink: stores nothing, only counts. Once a write would pass the limit, that write
// fails and `exceeded` stays set; later writes succeed and only count, so a writer that keeps
// going after the failure cannot turn it into a success the caller would miss.
class LimitedExportWriter final : public ExportSink {
 public:
  explicit LimitedExportWriter(std::uint64_t limit) noexcept : limit_(limit) {}

  [[nodiscard]] IoResult<std::uint64_t> write(std::string_view bytes) override;
  [[nodiscard]] IoStatus flush() override { return {}; }
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekFrom target) override;

  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  // The largest position any write has reached: the size of the file the export would make.
  [[nodiscard]] std::uint64_t length() const noexcept { return length_; }
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }
  [[nodiscard]] bool exceeded() const noexcept { return exceeded_; }

 private:
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  std::uint64_t limit_;
  bool exceeded_ = false;
};

// A new counting sink at position 0 with the given limit.
[[nodiscard]] inline LimitedExportWriter limited_export_writer(std::uint64_t limit) noexcept {
  return LimitedExportWriter(limit);
}

// A sink over a growing byte string, with file semantics: writing past the end fills the gap
// with zero bytes, writing inside overwrites.
class MemorySink final : public ExportSink {
 public:
  [[nodiscard]] IoResult<std::uint64_t> write(std::string_view bytes) override;
  [[nodiscard]] IoStatus flush() override { return {}; }
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekFrom target) override;

  [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }

 private:
  std::string bytes_;
  std::uint64_t position_ = 0;
};

// A sink over a file it creates (or truncates), with a large stdio buffer so that the many
// small writes of an export reach the disk in big pieces. close() reports the last flush;
// a sink destroyed without close() closes its file and drops any failure.
class FileSink final : public ExportSink {
 public:
  [[nodiscard]] static IoResult<FileSink> create(const std::filesystem::path& path);

  FileSink(FileSink&&) noexcept = default;
  FileSink& operator=(FileSink&&) noexcept = default;
  ~FileSink() override = default;

  [[nodiscard]] IoResult<std::uint64_t> write(std::string_view bytes) override;
  [[nodiscard]] IoStatus flush() override;
  [[nodiscard]] IoResult<std::uint64_t> seek(SeekFrom target) override;
  [[nodiscard]] IoStatus close();

 private:
  struct Closer {
    void operator()(std::FILE* file) const noexcept;
  };
  FileSink(std::unique_ptr<std::FILE, Closer> file, std::unique_ptr<char[]> buffer) noexcept
      : buffer_(std::move(buffer)), file_(std::move(file)) {}

  // Declared after the buffer so that the file (which flushes from the buffer) closes first.
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace ledgrove::engine

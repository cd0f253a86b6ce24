#pragma once
// The two byte streams a session talks through, and the line reader both sides use. The worker
// hands in its standard input and output, the desktop side the pipes of its child; tests hand
// in memory streams, so the whole protocol runs without a process.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::worker {

// A failed read or write; the reason is not needed by anyone past the failing call.
struct StreamFailure {};

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Reads up to buffer.size() bytes (buffer is never empty), waiting until at least one byte is
  // there or the stream ends. 0 means the end of the stream.
  [[nodiscard]] virtual std::expected<std::size_t, StreamFailure> read(std::span<char> buffer) = 0;
};

class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Writes all of `bytes` or fails; bytes already written stay written.
  [[nodiscard]] virtual std::expected<void, StreamFailure> write(std::string_view bytes) = 0;
  [[nodiscard]] virtual std::expected<void, StreamFailure> flush() = 0;
};

// A file descriptor the stream does not own (standard input or output). Interrupted calls are
// retried; writes go straight to the descriptor, so flush has nothing left to do.
class FdInputStream final : public InputStream {
 public:
  explicit FdInputStream(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] std::expected<std::size_t, StreamFailure> read(std::span<char> buffer) override;

 private:
  int fd_;
};

class FdOutputStream final : public OutputStream {
 public:
  explicit FdOutputStream(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] std::expected<void, StreamFailure> write(std::string_view bytes) override;
  [[nodiscard]] std::expected<void, StreamFailure> flush() override;

 private:
  int fd_;
};

// --- reading lines ------------------------------------------------------------------------

inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kInitialLineRoom = 4096;
// The longest request or reply line, line feed included.
inline constexpr std::size_t kMaxLineBytes = 65536;

enum class LineStatus : std::uint8_t { Line, EndOfInput, Failed };

struct LineRead {
  LineStatus status = LineStatus::Failed;
  std::string line;  // line feed included, for Line
};

// The input behind a fixed read buffer of kReadBufferBytes.
class BufferedInput {
 public:
  explicit BufferedInput(InputStream& input) : input_(input) {}
  BufferedInput(const BufferedInput&) = delete;
  BufferedInput& operator=(const BufferedInput&) = delete;

 private:
  friend LineRead read_frame_line(BufferedInput& input);
  InputStream& input_;
  std::vector<char> buffer_ = std::vector<char>(kReadBufferBytes);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One line up to and including its line feed. EndOfInput when the input ends before any byte of
// a line; Failed on a read error, on the input ending inside a line, or as soon as the line would
// grow beyond kMaxLineBytes (nothing further is read).
[[nodiscard]] LineRead read_frame_line(BufferedInput& input);

}  // namespace ledgrove::worker

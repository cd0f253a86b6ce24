#pragma once
// The two byte streams a session or probe talks through. The program hands in its standard
// input and output; tests hand in memory streams, so the whole protocol runs without a process.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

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

}  // namespace ledgrove::worker

#pragma once
// A fixed-capacity output buffer in front of an export sink: the sink receives the output in
// pieces of exactly the capacity (the last one shorter), whatever sizes the writer appends.

#include <cstddef>
#include <string>
#include <string_view>

#include "ledgrove/contracts/error.hpp"
#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine::export_detail {

class BufferedSinkWriter {
 public:
  BufferedSinkWriter(ExportSink& sink, std::size_t capacity) : sink_(sink), capacity_(capacity) {
    buffer_.reserve(capacity);
  }

  [[nodiscard]] IoStatus append(std::string_view bytes) {
    while (bytes.size() > capacity_ - buffer_.size()) {
      const std::size_t room = capacity_ - buffer_.size();
      buffer_.append(bytes.substr(0, room));
      bytes.remove_prefix(room);
      if (auto written = hand_over(); !written) return written;
    }
    buffer_.append(bytes);
    return {};
  }

  [[nodiscard]] IoStatus append(char byte) {
    if (buffer_.size() == capacity_) {
      if (auto written = hand_over(); !written) return written;
    }
    buffer_.push_back(byte);
    return {};
  }

  // Everything buffered goes to the sink, then the sink itself is flushed.
  [[nodiscard]] IoStatus flush() {
    if (!buffer_.empty()) {
      if (auto written = hand_over(); !written) return written;
    }
    return sink_.flush();
  }

  // After a failure: one last attempt to hand the buffered bytes over, whose own failure the
  // caller has no use for (the export already failed).
  void hand_over_best_effort() {
    if (!buffer_.empty()) (void)hand_over();
  }

 private:
  // The buffer is kept when the sink refuses it, so that a last hand-over can retry it.
  IoStatus hand_over() {
    auto written = sink_.write(buffer_);
    if (!written) return std::unexpected(std::move(written).error());
    buffer_.clear();
    return {};
  }

  ExportSink& sink_;
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace ledgrove::engine::export_detail

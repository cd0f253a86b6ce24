#pragma once
// CRC-32 (the ZIP checksum, as zlib's crc32 computes it) of the worksheet stream. The stream is
// gigabytes long on the largest exports, so on x86-64 processors with carry-less multiplication
// the checksum folds 64 bytes a step instead of walking tables byte by byte.

#include <cstdint>
#include <string_view>

namespace ledgrove::engine::export_detail {

// `crc` is the checksum of the bytes before `data` (0 for none); answers it extended by `data`.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, std::string_view data) noexcept;

}  // namespace ledgrove::engine::export_detail

#pragma once
// C streams with 64-bit positions, for writers that want stdio's buffering over a file they
// create: opening one by path, and reading and moving its position past 2 GiB.

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace ledgrove::platform {

// fopen(path, "wb"): creates the file or truncates it. Null on failure, with errno set.
[[nodiscard]] std::FILE* open_stream_for_writing(const std::filesystem::path& path) noexcept;

// fseek with a 64-bit offset: 0 on success, else -1 with errno set.
[[nodiscard]] int seek_stream(std::FILE* stream, std::int64_t offset, int whence) noexcept;

// ftell as a 64-bit position, or -1 with errno set.
[[nodiscard]] std::int64_t tell_stream(std::FILE* stream) noexcept;

}  // namespace ledgrove::platform

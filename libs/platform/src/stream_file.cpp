#include "ledgrove/platform/stream_file.hpp"

#include <sys/types.h>

namespace ledgrove::platform {

// off_t is 64 bits on every Linux target we build (LP64), so fseeko and ftello reach any
// position an export can have.
static_assert(sizeof(off_t) == sizeof(std::int64_t));

std::FILE* open_stream_for_writing(const std::filesystem::path& path) noexcept {
  return std::fopen(path.c_str(), "wb");
}

int seek_stream(std::FILE* stream, std::int64_t offset, int whence) noexcept {
  return fseeko(stream, static_cast<off_t>(offset), whence);
}

std::int64_t tell_stream(std::FILE* stream) noexcept { return static_cast<std::int64_t>(ftello(stream)); }

}  // namespace ledgrove::platform

#pragma once
// A small ZIP writer for tests: stored and deflated members, and knobs that make the package
// lie in the ways a hostile file would. Anything the knobs do not cover is done by patching the
// written bytes at the offsets the writer reports.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ledgrove::engine::testing {

struct ZipEntrySpec {
  std::string name;
  std::string content;  // the decompressed bytes
  bool deflate = false;

  // Written instead of the true values, in both headers (and the data descriptor).
  std::optional<std::uint16_t> method;
  std::optional<std::uint32_t> crc;
  std::optional<std::uint32_t> compressed_size;
  std::optional<std::uint32_t> uncompressed_size;
  // Written as the member's data instead of the stored or deflated content.
  std::optional<std::string> raw_data;
  // The name in the local header, when it should differ from the directory's.
  std::optional<std::string> local_name;
  // Extra general purpose flags, in both headers (1: encrypted, 0x40: strong encryption).
  std::uint16_t flags = 0;
  // Flag bit 3: zeros in the local header, a data descriptor (with its signature) after the data.
  bool data_descriptor = false;
};

struct ZipSpec {
  std::vector<ZipEntrySpec> members;
  // Written in the end record instead of the true count (both count fields).
  std::optional<std::uint16_t> entry_count;
  std::uint16_t disk_number = 0;  // this disk and the directory's disk in the end record
  bool zip64_locator = false;     // a ZIP64 locator right before the end record
  std::string comment;
};

// Where the writer put each record, for tests that patch bytes.
struct ZipImage {
  std::string bytes;
  std::vector<std::size_t> local_offsets;    // one per member
  std::vector<std::size_t> central_offsets;  // one per member
  std::size_t directory_offset = 0;
  std::size_t end_offset = 0;
};

[[nodiscard]] ZipImage write_zip_image(const ZipSpec& layout);
[[nodiscard]] std::string write_zip(const ZipSpec& layout);
// Convenience: a well-formed archive of the given members.
[[nodiscard]] std::string write_zip(std::vector<ZipEntrySpec> members);

// Raw deflate (no zlib header) of `count` copies of `byte`, streamed, so that a bomb of a few
// KiB never needs its expanded form in memory. Also the CRC-32 of the expanded bytes.
struct DeflatedRun {
  std::string data;
  std::uint32_t crc = 0;
};
[[nodiscard]] DeflatedRun deflate_run(char byte, std::uint64_t count);
[[nodiscard]] std::string deflate_raw(std::string_view bytes);
[[nodiscard]] std::uint32_t crc32_of(std::string_view bytes);

// Little-endian patches at an offset of a written image.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value);
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value);

}  // namespace ledgrove::engine::testing

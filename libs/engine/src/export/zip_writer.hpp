#pragma once
// A streaming ZIP writer for the exports: deflated members with fixed metadata, written straight
// to a seekable sink. Each member's local header is written with zero CRC and sizes and patched
// in place once the member's data is done, so there are no data descriptors; there is no ZIP64,
// so every size and offset must stay below 4 GiB.
//
// Local header (30 bytes + name)           Central directory entry (46 bytes + name)
//   0  u32 0x04034b50 signature              0  u32 0x02014b50 signature
//   4  u16 20 version needed                 4  u16 0x0314 made by (Unix, 2.0)
//   6  u16 0 flags                           6  u16 20 version needed
//   8  u16 8 method (deflate)                8  u16 0 flags
//  10  u16 0 time 00:00:00                  10  u16 8 method
//  12  u16 0x0021 date 1980-01-01           12  u16 0 time, 14 u16 0x0021 date
//  14  u32 CRC-32 (patched)                 16  u32 CRC-32, 20 u32 compressed, 24 u32 size
//  18  u32 compressed size (patched)        28  u16 name length, 30/32 u16 extra/comment 0
//  22  u32 size (patched)                   34  u16 disk 0, 36 u16 internal attributes 0
//  26  u16 name length, 28 u16 extra 0      38  u32 external attributes 0x81A40000 (file, 644)
//                                           42  u32 local header offset
// End of central directory (22 bytes): u32 0x06054b50, u16 disk 0, u16 directory disk 0,
// u16 entries here, u16 entries, u32 directory size, u32 directory offset, u16 comment 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "ledgrove/contracts/error.hpp"

#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine::export_detail {

inline constexpr int kZipDeflateLevel = 6;
inline constexpr std::uint16_t kZipDosDate = 0x0021;  // 1980-01-01
inline constexpr std::uint16_t kZipDosTime = 0;
inline constexpr std::uint32_t kZipExternalAttributes = 0100644u << 16;
inline constexpr std::uint16_t kZipVersionMadeBy = 0x0314;
inline constexpr std::uint16_t kZipVersionNeeded = 20;
inline constexpr std::uint16_t kZipMethodDeflate = 8;

// Not movable: zlib's stream state points back at the stream it lives in.
class ZipWriter {
 public:
  explicit ZipWriter(ExportSink& sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Learns where the archive starts in the sink and sets up the compressor.
  [[nodiscard]] IoStatus open();
  [[nodiscard]] IoStatus start_member(std::string_view name);
  [[nodiscard]] IoStatus write(std::string_view data);
  [[nodiscard]] IoStatus finish_member();
  // Writes the central directory and the end record; the sink is left at the archive's end.
  [[nodiscard]] IoStatus finish();

 private:
  struct Member {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t header_offset = 0;
  };

  [[nodiscard]] IoStatus emit(std::string_view bytes);
  [[nodiscard]] IoStatus drain_output();
  [[nodiscard]] IoStatus deflate_step(int flush);

  ExportSink& sink_;
  z_stream stream_{};
  bool stream_ready_ = false;
  bool in_member_ = false;
  std::uint64_t base_ = 0;    // sink position of the archive's first byte
  std::uint64_t offset_ = 0;  // bytes of the archive written so far
  std::uint64_t member_size_ = 0;
  std::uint64_t member_compressed_ = 0;
  std::uint32_t member_crc_ = 0;
  std::uint64_t member_header_offset_ = 0;
  std::string member_name_;
  std::vector<unsigned char> output_;
  std::vector<Member> members_;
};

}  // namespace ledgrove::engine::export_detail

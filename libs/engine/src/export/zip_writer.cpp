/*
 * Streams a ZIP archive of deflated members into a seekable sink. The calls must come in order:
 * open, then start_member, any number of writes and finish_member for each member, and finish at
 * the end. All members share one zlib stream and one output buffer, which is drained through emit
 * so that offset_ follows the end of the archive. finish_member goes back to complete the local
 * header and records the member for the central directory that finish writes.
 */
#include "zip_writer.hpp"

#include "crc32.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace ledgrove::engine::export_detail {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::size_t kLocalHeaderBytes = 30;
// The signature takes 4 bytes and the version, flags, method, time and date 2 each, so the CRC-32
// starts at 4 + 10 = 14. The two sizes follow it directly.
constexpr std::size_t kLocalCrcOffset = 14;
constexpr std::uint64_t kMaxZip32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMaxZipEntries = std::numeric_limits<std::uint16_t>::max();
constexpr std::size_t kOutputBytes = 1 << 16;
// A negative value makes zlib write raw deflate data, without the zlib header and checksum that a
// ZIP member must not have.
constexpr int kRawDeflateWindowBits = -15;
// zlib's default. The largest table (9) compresses the worksheet XML a little better but costs
// about a tenth more work.
constexpr int kDeflateMemLevel = 8;
// zlib counts its input in 32-bit units; larger pieces are fed in slices.
constexpr std::size_t kMaxDeflateSlice = std::size_t{1} << 30;

IoError zip_error(std::string_view text) { return IoError{IoErrorKind::Other, std::string(text)}; }

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Lowest byte first, as ZIP requires: 0x04034b50 goes out as 50 4B 03 04.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

}  // namespace

ZipWriter::ZipWriter(ExportSink& sink) : sink_(sink) {}

ZipWriter::~ZipWriter() {
  // There is zlib state to free only after a successful open. The archive is not completed here;
  // without finish it has no central directory.
  if (stream_ready_) (void)deflateEnd(&stream_);
}

IoStatus ZipWriter::open() {
  LEDGROVE_TRY_ASSIGN(auto position, sink_.seek(SeekFrom::current(0)));
  // Archive offsets count from this position, so an archive may start in the middle of a sink.
  // Only seeks add base_.
  base_ = position;
  if (deflateInit2(&stream_, kZipDeflateLevel, Z_DEFLATED, kRawDeflateWindowBits, kDeflateMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(zip_error("deflate setup failed"));
  }
  stream_ready_ = true;
  output_.resize(kOutputBytes);
  return {};
}

// Appends at the end of the archive. offset_ moves only after a successful write, and header
// patches bypass this method because they add no length.
IoStatus ZipWriter::emit(std::string_view bytes) {
  auto written = sink_.write(bytes);
  if (!written) return std::unexpected(std::move(written).error());
  offset_ += bytes.size();
  return {};
}

IoStatus ZipWriter::start_member(std::string_view name) {
  if (!stream_ready_ || in_member_) return std::unexpected(zip_error("zip member out of order"));
  if (members_.size() >= kMaxZipEntries || name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(zip_error("zip archive needs zip64"));
  }
  // The central directory stores this offset in 32 bits, so it is checked before the header is
  // written.
  if (offset_ > kMaxZip32) return std::unexpected(zip_error("zip archive needs zip64"));
  member_header_offset_ = offset_;
  member_name_.assign(name);
  member_size_ = 0;
  member_compressed_ = 0;
  member_crc_ = 0;
  // Keeps zlib's memory and settings but forgets the previous member's data, so each member can be
  // decompressed on its own.
  if (deflateReset(&stream_) != Z_OK) return std::unexpected(zip_error("deflate reset failed"));
  stream_.next_out = output_.data();
  stream_.avail_out = static_cast<uInt>(output_.size());

  std::string header;
  header.reserve(kLocalHeaderBytes + name.size());
  put_u32(header, kLocalHeaderSignature);
  put_u16(header, kZipVersionNeeded);
  put_u16(header, 0);  // flags: no data descriptor, ASCII names
  put_u16(header, kZipMethodDeflate);
  put_u16(header, kZipDosTime);
  put_u16(header, kZipDosDate);
  put_u32(header, 0);  // CRC-32, compressed size and size are patched by finish_member
  put_u32(header, 0);
  put_u32(header, 0);
  put_u16(header, static_cast<std::uint16_t>(name.size()));
  put_u16(header, 0);  // no extra field
  header.append(name);
  LEDGROVE_TRY(emit(header));
  // Set only once the header is out, so after a failed start write and finish_member refuse to
  // run.
  in_member_ = true;
  return {};
}

IoStatus ZipWriter::drain_output() {
  // avail_out is the free space: with 60000 of the 65536 bytes free, 5536 are waiting.
  const std::size_t produced = output_.size() - stream_.avail_out;
  if (produced != 0) {
    LEDGROVE_TRY(emit(std::string_view(reinterpret_cast<const char*>(output_.data()), produced)));
    member_compressed_ += produced;
  }
  stream_.next_out = output_.data();
  stream_.avail_out = static_cast<uInt>(output_.size());
  return {};
}

IoStatus ZipWriter::deflate_step(int flush) {
  const int status = deflate(&stream_, flush);
  // Z_BUF_ERROR only says that no progress was possible, so the caller can drain the buffer and
  // try again.
  if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
    return std::unexpected(zip_error("deflate failed"));
  }
  return {};
}

IoStatus ZipWriter::write(std::string_view data) {
  if (!in_member_) return std::unexpected(zip_error("zip member out of order"));
  // The size and the CRC-32 describe the data before compression.
  member_size_ += data.size();
  member_crc_ = crc32_update(member_crc_, data);
  while (!data.empty()) {
    // A piece of 2.5 GiB is fed as slices of 1, 1 and 0.5 GiB.
    const std::size_t slice = std::min(data.size(), kMaxDeflateSlice);
    // zlib never writes through next_in; the cast only satisfies its pre-const interface.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(slice);
    while (stream_.avail_in != 0) {
      LEDGROVE_TRY(deflate_step(Z_NO_FLUSH));
      // Draining only a full buffer gathers small writes into larger ones. What remains in the
      // buffer or inside zlib comes out in finish_member.
      if (stream_.avail_out == 0) LEDGROVE_TRY(drain_output());
    }
    data.remove_prefix(slice);
  }
  return {};
}

IoStatus ZipWriter::finish_member() {
  if (!in_member_) return std::unexpected(zip_error("zip member out of order"));
  stream_.next_in = nullptr;
  stream_.avail_in = 0;
  for (;;) {
    // Calls deflate directly because the loop needs the status: Z_STREAM_END alone says that
    // everything is out. A member without data still gets a short deflate stream.
    const int status = deflate(&stream_, Z_FINISH);
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
      return std::unexpected(zip_error("deflate failed"));
    }
    LEDGROVE_TRY(drain_output());
    if (status == Z_STREAM_END) break;
  }
  in_member_ = false;
  // The totals are known only now. This check makes the narrowing of both sizes below lossless;
  // start_member did the same for the offset.
  if (member_size_ > kMaxZip32 || member_compressed_ > kMaxZip32) {
    return std::unexpected(zip_error("zip archive needs zip64"));
  }
  Member member{std::move(member_name_), member_crc_, static_cast<std::uint32_t>(member_compressed_),
                static_cast<std::uint32_t>(member_size_), static_cast<std::uint32_t>(member_header_offset_)};

  // Back to the local header for the values only known now, then on to the end again.
  std::string patch;
  put_u32(patch, member.crc);
  put_u32(patch, member.compressed);
  put_u32(patch, member.size);
  // With base_ 100 and a header at offset 50, the patch goes to 100 + 50 + 14 = 164 and overwrites
  // the 12 zero bytes written there.
  auto at = sink_.seek(SeekFrom::start(base_ + member_header_offset_ + kLocalCrcOffset));
  if (!at) return std::unexpected(std::move(at).error());
  auto patched = sink_.write(patch);
  if (!patched) return std::unexpected(std::move(patched).error());
  // Without this seek the next write would land on the member's own name and data.
  auto back = sink_.seek(SeekFrom::start(base_ + offset_));
  if (!back) return std::unexpected(std::move(back).error());
  members_.push_back(std::move(member));
  return {};
}

IoStatus ZipWriter::finish() {
  if (!stream_ready_ || in_member_) return std::unexpected(zip_error("zip member out of order"));
  const std::uint64_t directory_offset = offset_;
  if (directory_offset > kMaxZip32) return std::unexpected(zip_error("zip archive needs zip64"));
  std::string directory;
  for (const Member& member : members_) {
    put_u32(directory, kCentralHeaderSignature);
    put_u16(directory, kZipVersionMadeBy);
    put_u16(directory, kZipVersionNeeded);
    put_u16(directory, 0);
    put_u16(directory, kZipMethodDeflate);
    put_u16(directory, kZipDosTime);
    put_u16(directory, kZipDosDate);
    put_u32(directory, member.crc);
    put_u32(directory, member.compressed);
    put_u32(directory, member.size);
    put_u16(directory, static_cast<std::uint16_t>(member.name.size()));
    put_u16(directory, 0);  // extra
    put_u16(directory, 0);  // comment
    put_u16(directory, 0);  // disk
    put_u16(directory, 0);  // internal attributes
    put_u32(directory, kZipExternalAttributes);
    put_u32(directory, member.header_offset);
    directory.append(member.name);
  }
  if (directory.size() > kMaxZip32) return std::unexpected(zip_error("zip archive needs zip64"));
  // Taken before the end record is appended to the same string, because the size must cover the
  // directory entries alone.
  const auto directory_size = static_cast<std::uint32_t>(directory.size());
  // Lossless, since start_member refuses a member beyond 65535.
  const auto count = static_cast<std::uint16_t>(members_.size());
  put_u32(directory, kEndRecordSignature);
  put_u16(directory, 0);  // this disk
  put_u16(directory, 0);  // disk of the directory
  // The count is written twice, for this disk and for the whole archive, which are the same here.
  put_u16(directory, count);
  put_u16(directory, count);
  put_u32(directory, directory_size);
  put_u32(directory, static_cast<std::uint32_t>(directory_offset));
  put_u16(directory, 0);  // no archive comment
  return emit(directory);
}

}  // namespace ledgrove::engine::export_detail

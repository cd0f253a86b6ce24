/*
 * Builds ZIP archives as byte strings in memory, along with raw deflate data and CRC-32 values.
 * Members are written first, each as local header, name, data and optional descriptor; the central
 * directory, an optional ZIP64 locator and the end record follow. Header values are settled once
 * per member and kept, so the directory repeats what the member was given even where an override
 * makes it false. Offsets are noted just before each record is appended, which lets put_u16 and
 * put_u32 patch the finished image.
 */
#include "support/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace ledgrove::engine::testing {
namespace {

constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;

// Low byte first, whatever the host's byte order: 0x0403 is written as 03 04.
void append_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}

void append_u32(std::string& out, std::uint32_t value) {
  append_u16(out, static_cast<std::uint16_t>(value & 0xFFFF));
  append_u16(out, static_cast<std::uint16_t>(value >> 16));
}

// One deflate stream per thread, reset for each member: a reset stream writes the same bytes as
// a new one, and the sanitizer build spends most of a generated workbook's time setting up and
// giving back the stream's large tables when each member has its own.
struct Deflater {
  Deflater() {
    // Negative window bits select raw deflate with a 32 KiB window and no zlib header or trailer,
    // the form a ZIP member holds.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~Deflater() { deflateEnd(&z); }
  // A copy would share zlib's internal state, and both destructors would free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  // Zeroed before deflateInit2 runs, since zlib reads the allocator fields and takes null as its
  // default allocator.
  z_stream z{};
  std::array<unsigned char, 65536> buffer{};
};

// Deflates what `fill` hands out piece by piece until it returns an empty view.
template <class Fill>
std::string deflate_pieces(Fill fill) {
  // Shared by all calls with the same `Fill` type on a thread, so `fill` must not start another
  // such call: that would reset the stream in use.
  thread_local Deflater deflater;
  z_stream& z = deflater.z;
  // Resetting on entry also clears what a call left behind if its `fill` threw halfway.
  if (deflateReset(&z) != Z_OK) throw std::runtime_error("deflateReset");
  std::array<unsigned char, 65536>& buffer = deflater.buffer;
  std::string out;
  while (true) {
    const std::string_view piece = fill();
    // zlib's input pointer is not const by default, but deflate only reads through it. The piece
    // must stay valid until the next call of `fill`.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    const int flush = piece.empty() ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    // A full output buffer may mean more output is waiting, so the same piece goes round again.
    // While pieces still come, spare room means the input is used up; after the empty piece only
    // Z_STREAM_END shows that the final block is complete.
    do {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  return out;
}

}  // namespace

std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string deflate_raw(std::string_view bytes) {
  bool given = false;
  return deflate_pieces([&]() -> std::string_view {
    if (given) return {};
    given = true;
    // An empty input still needs its (empty) final block.
    return bytes.empty() ? std::string_view{} : bytes;
  });
}

// Feeds one 1 MiB block again and again, shortened for the last piece. A count of 2,500,000 gives
// pieces of 1,048,576, 1,048,576 and 402,848 bytes, then an empty one that ends the stream and
// leaves the CRC unchanged.
DeflatedRun deflate_run(char byte, std::uint64_t count) {
  const std::string block(1 << 20, byte);
  std::uint64_t left = count;
  DeflatedRun run;
  run.crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  run.data = deflate_pieces([&]() -> std::string_view {
    // The minimum is taken in 64 bits, so narrowing to size_t cannot lose part of a large count.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    left -= length;
    run.crc = static_cast<std::uint32_t>(
        ::crc32(run.crc, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(length)));
    return std::string_view(block.data(), length);
  });
  return run;
}

// Overwrites in place and never grows the string; `at` throws std::out_of_range when a byte lies
// past the end.
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<char>(value & 0xFF);
  bytes.at(at + 1) = static_cast<char>(value >> 8);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put_u16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  put_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

ZipImage write_zip_image(const ZipSpec& layout) {
  struct Written {
    std::uint16_t flags;
    std::uint16_t method;
    std::uint32_t crc;
    std::uint32_t compressed_size;
    std::uint32_t uncompressed_size;
  };
  ZipImage image;
  std::string& out = image.bytes;
  std::vector<Written> written;

  for (const ZipEntrySpec& member : layout.members) {
    // raw_data wins over deflate, but leaves the method, CRC and uncompressed size below still
    // derived from `deflate` and `content`.
    const std::string data = member.raw_data  ? *member.raw_data
                             : member.deflate ? deflate_raw(member.content)
                                              : member.content;
    Written w{};
    w.flags = static_cast<std::uint16_t>(member.flags | (member.data_descriptor ? kFlagDataDescriptor : 0));
    // 8 is deflate and 0 is stored. An override changes only the field, not how the data was
    // encoded.
    w.method = member.method.value_or(member.deflate ? 8 : 0);
    w.crc = member.crc.value_or(crc32_of(member.content));
    // Counts the bytes really written, raw_data included, unless overridden.
    w.compressed_size = member.compressed_size.value_or(static_cast<std::uint32_t>(data.size()));
    w.uncompressed_size = member.uncompressed_size.value_or(static_cast<std::uint32_t>(member.content.size()));
    written.push_back(w);

    const std::string& local_name = member.local_name ? *member.local_name : member.name;
    image.local_offsets.push_back(out.size());
    append_u32(out, 0x04034b50);
    append_u16(out, kVersion);
    append_u16(out, w.flags);
    append_u16(out, w.method);
    append_u32(out, 0);  // time and date
    append_u32(out, member.data_descriptor ? 0 : w.crc);
    append_u32(out, member.data_descriptor ? 0 : w.compressed_size);
    append_u32(out, member.data_descriptor ? 0 : w.uncompressed_size);
    append_u16(out, static_cast<std::uint16_t>(local_name.size()));
    append_u16(out, 0);
    out += local_name;
    out += data;
    if (member.data_descriptor) {
      append_u32(out, 0x08074b50);
      append_u32(out, w.crc);
      append_u32(out, w.compressed_size);
      append_u32(out, w.uncompressed_size);
    }
  }

  image.directory_offset = out.size();
  // Same order as the members were written, so index i picks the matching header values and local
  // offset.
  for (std::size_t i = 0; i < layout.members.size(); ++i) {
    const ZipEntrySpec& member = layout.members[i];
    const Written& w = written[i];
    image.central_offsets.push_back(out.size());
    append_u32(out, 0x02014b50);
    append_u16(out, kVersion);
    append_u16(out, kVersion);
    append_u16(out, w.flags);
    append_u16(out, w.method);
    append_u32(out, 0);
    append_u32(out, w.crc);
    append_u32(out, w.compressed_size);
    append_u32(out, w.uncompressed_size);
    append_u16(out, static_cast<std::uint16_t>(member.name.size()));
    append_u16(out, 0);  // extra
    append_u16(out, 0);  // comment
    append_u16(out, 0);  // disk number start
    append_u16(out, 0);  // internal attributes
    append_u32(out, 0);  // external attributes
    append_u32(out, static_cast<std::uint32_t>(image.local_offsets[i]));
    out += member.name;
  }
  // Taken before the locator is added, so the directory size covers the central headers alone.
  const std::size_t directory_size = out.size() - image.directory_offset;

  if (layout.zip64_locator) {
    append_u32(out, 0x07064b50);
    append_u32(out, 0);
    append_u32(out, 0);  // offset of the ZIP64 end record, low and high
    append_u32(out, 0);
    append_u32(out, 1);  // total disks
  }
  image.end_offset = out.size();
  const auto count = layout.entry_count.value_or(static_cast<std::uint16_t>(layout.members.size()));
  append_u32(out, 0x06054b50);
  append_u16(out, layout.disk_number);
  append_u16(out, layout.disk_number);
  append_u16(out, count);
  append_u16(out, count);
  append_u32(out, static_cast<std::uint32_t>(directory_size));
  append_u32(out, static_cast<std::uint32_t>(image.directory_offset));
  append_u16(out, static_cast<std::uint16_t>(layout.comment.size()));
  out += layout.comment;
  return image;
}

std::string write_zip(const ZipSpec& layout) { return write_zip_image(layout).bytes; }

std::string write_zip(std::vector<ZipEntrySpec> members) {
  ZipSpec layout;
  layout.members = std::move(members);
  return write_zip(layout);
}

}  // namespace ledgrove::engine::testing

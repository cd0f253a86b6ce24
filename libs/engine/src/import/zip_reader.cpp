// The ZIP records this reader looks at (all integers little-endian):
//
// End of central directory record (found by scanning back from the end of the file):
//   offset size meaning
//        0    4 signature 50 4B 05 06
//        4    2 number of this disk                    must be 0
//        6    2 disk where the central directory starts must be 0
//        8    2 central-directory entries on this disk  must equal the total
//       10    2 total central-directory entries
//       12    4 size of the central directory          directory must end where this record starts
//       16    4 offset of the central directory
//       20    2 comment length                          the comment must end the file exactly
//       22    n comment
//
// ZIP64 end-of-central-directory locator, 20 bytes right before the end record:
//        0    4 signature 50 4B 06 07                  present: refused as ZIP64
//
// Central-directory entry:
//        0    4 signature 50 4B 01 02
//        4    2 version made by
//        6    2 version needed to extract
//        8    2 general purpose flags                   bit 0 encrypted, bit 3 data descriptor,
//                                                       bit 6 strong encryption
//       10    2 compression method                      0 stored, 8 deflate, 99 AES
//       12    4 modification time and date
//       16    4 CRC-32 of the decompressed data
//       20    4 compressed size                         FF FF FF FF: ZIP64, refused
//       24    4 decompressed size                       FF FF FF FF: ZIP64, refused
//       28    2 name length
//       30    2 extra field length
//       32    2 comment length
//       34    2 disk number start                       must be 0
//       36    2 internal attributes
//       38    4 external attributes
//       42    4 offset of the local header              FF FF FF FF: ZIP64, refused
//       46      name, extra field, comment
//
// Local header:
//        0    4 signature 50 4B 03 04
//        4    2 version needed to extract
//        6    2 general purpose flags                   bits 0 and 3 must match the directory
//        8    2 compression method                      must match the directory
//       10    4 modification time and date
//       14    4 CRC-32                                  must match the directory, or be 0 with bit 3
//       18    4 compressed size                         likewise
//       22    4 decompressed size                       likewise
//       26    2 name length
//       28    2 extra field length
//       30      name (must equal the directory's), extra field, then the member's data
//
// Data descriptor (after the data, only with flag bit 3):
//        0    4 optional signature 50 4B 07 08
//        0/4 12 CRC-32, compressed size, decompressed size  must match the directory
//
// Only the central directory is trusted for a member's place, method and sizes; the local header
// and the data descriptor are cross-checked against it so that no two readers of the same file
// can see different members.

#include "import/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace ledgrove::engine {
namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kDescriptorSignature = 0x08074b50;

constexpr std::size_t kEndRecordBytes = 22;
constexpr std::size_t kMaxCommentBytes = 0xFFFF;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kCentralEntryBytes = 46;
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kDescriptorFieldsBytes = 12;
constexpr std::size_t kSignatureBytes = 4;

constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;

constexpr std::uint16_t kFlagEncrypted = 1u << 0;
constexpr std::uint16_t kFlagDataDescriptor = 1u << 3;
constexpr std::uint16_t kFlagStrongEncryption = 1u << 6;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAes = 99;

// zlib's window bits for a raw deflate stream (no zlib header or trailer), 32 KiB window.
constexpr int kRawDeflateWindowBits = -15;

constexpr XlsxError kBrokenContainer = XlsxError::invalid(xlsx_code::kInvalidContainer);

[[nodiscard]] std::unexpected<XlsxError> broken() noexcept { return std::unexpected(kBrokenContainer); }

// Callers have checked that the bytes are inside `s`.
[[nodiscard]] std::uint16_t u16_at(std::string_view s, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1]) << 8);
}

[[nodiscard]] std::uint32_t u32_at(std::string_view s, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(u16_at(s, at)) | static_cast<std::uint32_t>(u16_at(s, at + 2)) << 16;
}

// Whether [at, at + length) lies inside [0, end), without overflowing.
[[nodiscard]] bool fits(std::size_t at, std::size_t length, std::size_t end) noexcept {
  return at <= end && length <= end - at;
}

struct EndRecord {
  std::size_t offset = 0;
  std::uint16_t disk = 0;
  std::uint16_t directory_disk = 0;
  std::uint16_t entries_on_disk = 0;
  std::uint16_t entries = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
};

// The last end record whose comment ends the file exactly. A comment may itself hold the
// signature bytes, so a candidate only counts when its comment length fits.
[[nodiscard]] std::optional<EndRecord> find_end_record(std::string_view input) noexcept {
  if (input.size() < kEndRecordBytes) return std::nullopt;
  const std::size_t last = input.size() - kEndRecordBytes;
  const std::size_t first = last > kMaxCommentBytes ? last - kMaxCommentBytes : 0;
  for (std::size_t at = last + 1; at-- > first;) {
    if (u32_at(input, at) != kEndRecordSignature) continue;
    if (at + kEndRecordBytes + u16_at(input, at + 20) != input.size()) continue;
    return EndRecord{at,
                     u16_at(input, at + 4),
                     u16_at(input, at + 6),
                     u16_at(input, at + 8),
                     u16_at(input, at + 10),
                     u32_at(input, at + 12),
                     u32_at(input, at + 16)};
  }
  return std::nullopt;
}

[[nodiscard]] char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] std::string ascii_lowercase(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
  return lowered;
}

[[nodiscard]] bool extension_is(std::string_view name, std::string_view lowercase_extension) noexcept {
  const std::string_view extension = member_name_extension(name);
  return extension.size() == lowercase_extension.size() &&
         std::equal(extension.begin(), extension.end(), lowercase_extension.begin(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace

bool ZipMember::encrypted() const noexcept {
  return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0 || method == kMethodAes;
}

// ---------------------------------------------------------------------------------------------
// The archive

XlsxResult<ZipArchive> ZipArchive::open(std::string_view input, std::uint64_t max_members) {
  const std::optional<EndRecord> end = find_end_record(input);
  if (!end) return broken();
  if (end->disk != 0 || end->directory_disk != 0 || end->entries_on_disk != end->entries) return broken();
  if (end->offset >= kZip64LocatorBytes && u32_at(input, end->offset - kZip64LocatorBytes) == kZip64LocatorSignature) {
    return broken();
  }
  // The directory must fill the space between its start and the end record exactly; with no
  // ZIP64 records there is nothing else that may sit there.
  if (static_cast<std::uint64_t>(end->directory_offset) + end->directory_size != end->offset) return broken();

  const std::size_t directory_offset = end->directory_offset;
  const std::size_t directory_end = end->offset;
  const bool within_limit = end->entries <= max_members;
  std::vector<ZipMember> members;
  if (within_limit) members.reserve(end->entries);

  // The whole directory is checked even when it has too many entries, so that a broken
  // container is reported as broken whatever it claims to hold.
  std::size_t at = directory_offset;
  for (std::size_t i = 0; i < end->entries; ++i) {
    if (!fits(at, kCentralEntryBytes, directory_end) || u32_at(input, at) != kCentralSignature) return broken();
    const std::size_t name_length = u16_at(input, at + 28);
    const std::size_t extra_length = u16_at(input, at + 30);
    const std::size_t comment_length = u16_at(input, at + 32);
    const std::size_t variable = name_length + extra_length + comment_length;
    if (!fits(at + kCentralEntryBytes, variable, directory_end)) return broken();

    ZipMember member;
    member.flags = u16_at(input, at + 8);
    member.method = u16_at(input, at + 10);
    member.crc32 = u32_at(input, at + 16);
    member.compressed_size = u32_at(input, at + 20);
    member.uncompressed_size = u32_at(input, at + 24);
    member.local_header_offset = u32_at(input, at + 42);
    const std::uint16_t disk_start = u16_at(input, at + 34);
    if (disk_start != 0) return broken();
    if (member.compressed_size == kZip64Marker || member.uncompressed_size == kZip64Marker ||
        member.local_header_offset == kZip64Marker) {
      return broken();
    }
    if (!fits(member.local_header_offset, kLocalHeaderBytes, directory_offset)) return broken();
    if (within_limit) {
      member.name.assign(input.substr(at + kCentralEntryBytes, name_length));
      members.push_back(std::move(member));
    }
    at += kCentralEntryBytes + variable;
  }
  if (at != directory_end) return broken();
  if (!within_limit) return std::unexpected(XlsxError::limit(ImportLimitKind::ZipMemberLimit));
  return ZipArchive(input, directory_offset, std::move(members));
}

// ---------------------------------------------------------------------------------------------
// Member streams

struct ZipMemberStream::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (inflating) inflateEnd(&inflater);
  }

  std::string_view data;  // the member's compressed bytes
  std::uint32_t expected_crc = 0;
  std::uint64_t expected_size = 0;
  ImportBudget* progress = nullptr;

  bool inflating = false;  // deflate member with an initialised inflater
  z_stream inflater{};
  bool inflate_ended = false;
  std::size_t stored_position = 0;
  std::array<unsigned char, kZipChunkBytes> buffer{};

  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  bool finished = false;
  std::optional<XlsxError> failure;

  XlsxResult<std::string_view> fail(XlsxError error) {
    failure = error;
    return std::unexpected(error);
  }

  // Poll, budget, declared size, then the CRC over the chunk: the order in which an import
  // decides which code a chunk ends with.
  XlsxResult<std::string_view> deliver(const unsigned char* bytes, std::size_t length) {
    if (auto step = budget_check_clock(*progress); !step) return fail(XlsxError::limit(step.error()));
    std::uint64_t total = 0;
    if (__builtin_add_overflow(progress->expanded_bytes, length, &total) ||
        total > progress->context->max_expanded_bytes) {
      return fail(XlsxError::limit(ImportLimitKind::ExpandedLimit));
    }
    progress->expanded_bytes = total;
    if (length > expected_size - produced) return fail(kBrokenContainer);
    produced += length;
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes, static_cast<uInt>(length)));
    return std::string_view(reinterpret_cast<const char*>(bytes), length);
  }

  XlsxResult<std::string_view> finish() {
    if (produced != expected_size || crc != expected_crc) return fail(kBrokenContainer);
    if (inflating && inflater.avail_in != 0) return fail(kBrokenContainer);  // bytes after the stream end
    finished = true;
    return std::string_view{};
  }

  XlsxResult<std::string_view> next_stored() {
    if (stored_position == data.size()) return finish();
    const std::size_t length = std::min(kZipChunkBytes, data.size() - stored_position);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data()) + stored_position;
    stored_position += length;
    return deliver(bytes, length);
  }

  XlsxResult<std::string_view> next_inflated() {
    // Every pass either consumes input or produces output (zlib answers Z_BUF_ERROR otherwise),
    // so the loop ends within the member's compressed size.
    while (true) {
      if (inflate_ended) return finish();
      inflater.next_out = buffer.data();
      inflater.avail_out = static_cast<uInt>(buffer.size());
      const int rc = ::inflate(&inflater, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        inflate_ended = true;
      } else if (rc != Z_OK) {
        // Z_BUF_ERROR: the data ended before the stream did; anything else is corrupt data.
        return fail(kBrokenContainer);
      }
      const std::size_t length = buffer.size() - inflater.avail_out;
      if (length != 0) return deliver(buffer.data(), length);
    }
  }

  // next_inflated() writing each chunk at the end of `out`: zlib fills the string's own room,
  // at most one chunk at a time, and the chunk is then checked in place as deliver() checks it.
  // Where less than a whole chunk of room is left the chunk goes through the buffer, so that
  // chunks end where next() ends them and the string never grows by a copy of all it holds.
  XlsxResult<std::size_t> append_inflated(std::string& out) {
    while (true) {
      if (inflate_ended) {
        LEDGROVE_TRY(finish());
        return std::size_t{0};
      }
      const std::size_t before = out.size();
      if (out.capacity() - before < kZipChunkBytes) {
        LEDGROVE_TRY_ASSIGN(auto chunk, next_inflated());
        out.append(chunk);
        return chunk.size();
      }
      int rc = Z_OK;
      out.resize_and_overwrite(before + kZipChunkBytes, [&](char* bytes, std::size_t) {
        inflater.next_out = reinterpret_cast<Bytef*>(bytes + before);
        inflater.avail_out = static_cast<uInt>(kZipChunkBytes);
        rc = ::inflate(&inflater, Z_NO_FLUSH);
        return before + (kZipChunkBytes - inflater.avail_out);
      });
      if (rc == Z_STREAM_END) {
        inflate_ended = true;
      } else if (rc != Z_OK) {
        return std::unexpected(fail(kBrokenContainer).error());
      }
      const std::size_t length = out.size() - before;
      if (length != 0) {
        LEDGROVE_TRY(deliver(reinterpret_cast<const unsigned char*>(out.data()) + before, length));
        return length;
      }
    }
  }
};

ZipMemberStream::ZipMemberStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ZipMemberStream::ZipMemberStream(ZipMemberStream&&) noexcept = default;
ZipMemberStream& ZipMemberStream::operator=(ZipMemberStream&&) noexcept = default;
ZipMemberStream::~ZipMemberStream() = default;

XlsxResult<std::string_view> ZipMemberStream::next() {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.finished) return std::string_view{};
  return s.inflating ? s.next_inflated() : s.next_stored();
}

XlsxResult<std::size_t> ZipMemberStream::append_next(std::string& out) {
  State& s = *state_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.finished) return std::size_t{0};
  if (s.inflating) return s.append_inflated(out);
  LEDGROVE_TRY_ASSIGN(auto chunk, s.next_stored());
  out.append(chunk);
  return chunk.size();
}

XlsxResult<ZipMemberStream> ZipArchive::open_member(std::size_t index, ImportBudget& progress) const {
  if (index >= members_.size()) return broken();
  const ZipMember& member = members_[index];
  if (member.encrypted()) return std::unexpected(XlsxError::refused(xlsx_code::kEncrypted));
  if (member.method != kMethodStored && member.method != kMethodDeflate) return broken();
  if (member.method == kMethodStored && member.compressed_size != member.uncompressed_size) return broken();

  // open() has checked that the fixed part of the local header lies before the directory.
  const std::size_t at = member.local_header_offset;
  if (u32_at(input_, at) != kLocalSignature) return broken();
  const std::uint16_t local_flags = u16_at(input_, at + 6);
  constexpr std::uint16_t kMatchedFlags = kFlagEncrypted | kFlagDataDescriptor | kFlagStrongEncryption;
  if ((local_flags & kMatchedFlags) != (member.flags & kMatchedFlags)) return broken();
  if (u16_at(input_, at + 8) != member.method) return broken();
  const bool descriptor = (member.flags & kFlagDataDescriptor) != 0;
  const auto agrees = [descriptor](std::uint32_t local, std::uint32_t central) {
    return local == central || (descriptor && local == 0);
  };
  if (!agrees(u32_at(input_, at + 14), member.crc32) || !agrees(u32_at(input_, at + 18), member.compressed_size) ||
      !agrees(u32_at(input_, at + 22), member.uncompressed_size)) {
    return broken();
  }
  const std::size_t name_length = u16_at(input_, at + 26);
  const std::size_t extra_length = u16_at(input_, at + 28);
  if (!fits(at + kLocalHeaderBytes, name_length + extra_length, directory_offset_)) return broken();
  if (input_.substr(at + kLocalHeaderBytes, name_length) != member.name) return broken();
  const std::size_t data_offset = at + kLocalHeaderBytes + name_length + extra_length;
  if (!fits(data_offset, member.compressed_size, directory_offset_)) return broken();

  if (descriptor) {
    // The signature is optional; a descriptor without one whose CRC happens to equal the
    // signature value is still found by trying the unsigned form second.
    const std::size_t after = data_offset + member.compressed_size;
    const auto matches_at = [&](std::size_t fields) {
      return fits(fields, kDescriptorFieldsBytes, directory_offset_) && u32_at(input_, fields) == member.crc32 &&
             u32_at(input_, fields + 4) == member.compressed_size &&
             u32_at(input_, fields + 8) == member.uncompressed_size;
    };
    const bool signed_form = fits(after, kSignatureBytes, directory_offset_) &&
                             u32_at(input_, after) == kDescriptorSignature && matches_at(after + kSignatureBytes);
    if (!signed_form && !matches_at(after)) return broken();
  }

  auto state = std::make_unique<ZipMemberStream::State>();
  state->data = input_.substr(data_offset, member.compressed_size);
  state->expected_crc = member.crc32;
  state->expected_size = member.uncompressed_size;
  state->progress = &progress;
  state->crc = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
  if (member.method == kMethodDeflate) {
    if (inflateInit2(&state->inflater, kRawDeflateWindowBits) != Z_OK) return broken();
    state->inflating = true;
    // zlib never writes through next_in; the cast only satisfies its pre-const interface.
    state->inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(state->data.data()));
    state->inflater.avail_in = static_cast<uInt>(state->data.size());
  }
  return ZipMemberStream(std::move(state));
}

// ---------------------------------------------------------------------------------------------
// Package rules

XlsxStatus check_member_name(std::string_view name) {
  const auto bad = [] { return std::unexpected(XlsxError::invalid(xlsx_code::kInvalidPart)); };
  if (name.empty() || name.front() == '/') return bad();
  if (name.find_first_of("\\%:") != std::string_view::npos) return bad();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return bad();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

std::string_view member_name_extension(std::string_view name) noexcept {
  const std::size_t slash = name.rfind('/');
  const std::string_view piece = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = piece.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return piece.substr(dot + 1);
}

bool is_active_part_name(std::string_view name) {
  const std::string lowered = ascii_lowercase(name);
  for (std::string_view marker : {"vbaproject", "externallinks/", "activex/", "embeddings/"}) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  // Printer settings are the one binary part that runs nothing: the printer driver's own
  // settings blob, which a spreadsheet program adds at any page setup.
  if (lowered.starts_with("xl/printersettings/") && lowered.find('/', 19) == std::string::npos) return false;
  return extension_is(name, "bin");
}

bool is_retained_member(std::string_view name) noexcept {
  if (name == "[Content_Types].xml" || name == "xl/workbook.xml" || name == "xl/sharedStrings.xml") return true;
  if (extension_is(name, "rels")) return true;
  return name.starts_with("xl/worksheets/") && extension_is(name, "xml");
}

namespace {

// The member scan of both package readers. With `deferred` set, a part it defers is checked up
// to its data and counted at its declared size instead of being unpacked; a failure is then
// answered only after the parts deferred before it have been unpacked to their end.
XlsxStatus scan_members(const ZipArchive& archive, ImportBudget& progress, XlsxPackage& package,
                        DeferredParts* deferred) {
  const auto failed = [&](XlsxError error) -> XlsxStatus {
    if (deferred) {
      if (std::optional<XlsxError> earlier = deferred->settle()) return std::unexpected(*earlier);
    }
    return std::unexpected(error);
  };
  std::set<std::string, std::less<>> lowered_names;
  const std::vector<ZipMember>& members = archive.members();
  for (std::size_t index = 0; index < members.size(); ++index) {
    const std::string& name = members[index].name;
    if (auto polled = xlsx_step(budget_check_clock(progress)); !polled) return failed(polled.error());
    auto stream = archive.open_member(index, progress);
    if (!stream) return failed(stream.error());
    if (auto checked = check_member_name(name); !checked) return failed(checked.error());
    if (!package.member_names.insert(name).second || !lowered_names.insert(ascii_lowercase(name)).second) {
      return failed(XlsxError::invalid(xlsx_code::kInvalidPart));
    }
    if (is_active_part_name(name)) return failed(XlsxError::refused(xlsx_code::kActiveContent));

    const bool retained = is_retained_member(name);
    if (retained && deferred && DeferredParts::defers(name)) {
      std::uint64_t total = 0;
      if (!__builtin_add_overflow(progress.expanded_bytes, members[index].uncompressed_size, &total) &&
          total <= progress.context->max_expanded_bytes) {
        deferred->add(index, progress.expanded_bytes, *progress.context);
        progress.expanded_bytes = total;
        continue;
      }
    }
    std::string bytes;
    if (retained) {
      // The declared size is only a hint from the file: room for it, but never past what the
      // expanded-bytes budget still allows, spares the doubling copies of a large sheet.
      const std::uint64_t budget_left = progress.context->max_expanded_bytes > progress.expanded_bytes
                                            ? progress.context->max_expanded_bytes - progress.expanded_bytes
                                            : 0;
      bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(members[index].uncompressed_size, budget_left)));
      advise_huge_pages(bytes.data(), bytes.capacity());
      while (true) {
        auto length = stream->append_next(bytes);
        if (!length) return failed(length.error());
        if (*length == 0) break;
      }
    } else {
      while (true) {
        auto chunk = stream->next();
        if (!chunk) return failed(chunk.error());
        if (chunk->empty()) break;
      }
    }
    if (retained) package.retained_parts.emplace(name, std::move(bytes));
  }
  return {};
}

}  // namespace

XlsxResult<XlsxPackage> read_xlsx_package(std::string_view input, ImportBudget& progress) {
  LEDGROVE_TRY_ASSIGN(auto archive, ZipArchive::open(input, progress.context->max_zip_members));
  XlsxPackage package;
  LEDGROVE_TRY(scan_members(archive, progress, package, nullptr));
  return package;
}

XlsxResult<StreamedPackage> read_xlsx_package_streamed(std::string_view input, ImportBudget& progress) {
  LEDGROVE_TRY_ASSIGN(auto archive, ZipArchive::open(input, progress.context->max_zip_members));
  StreamedPackage streamed{XlsxPackage{}, DeferredParts(std::move(archive))};
  LEDGROVE_TRY(scan_members(streamed.parts.archive(), progress, streamed.package, &streamed.parts));
  return streamed;
}

// ---------------------------------------------------------------------------------------------
// Deferred parts

struct DeferredParts::Part {
  explicit Part(const ImportContext& context) : budget(context) {}
  std::size_t index = 0;
  // Its own count, so that the member is unpacked under the budget it had in the scan.
  ImportBudget budget;
  std::optional<ZipMemberStream> stream;
  bool ended = false;
  std::optional<XlsxError> failure;
};

DeferredParts::DeferredParts(ZipArchive archive) : archive_(std::move(archive)) {}
DeferredParts::DeferredParts(DeferredParts&&) noexcept = default;
DeferredParts& DeferredParts::operator=(DeferredParts&&) noexcept = default;
DeferredParts::~DeferredParts() = default;

bool DeferredParts::defers(std::string_view name) noexcept {
  return name == "xl/sharedStrings.xml" || (name.starts_with("xl/worksheets/") && extension_is(name, "xml"));
}

void DeferredParts::add(std::size_t index, std::uint64_t expanded_before, const ImportContext& context) {
  auto part = std::make_unique<Part>(context);
  part->index = index;
  part->budget.expanded_bytes = expanded_before;
  parts_.push_back(std::move(part));
}

DeferredParts::Part* DeferredParts::find(std::string_view name) noexcept {
  for (const std::unique_ptr<Part>& part : parts_) {
    if (archive_.members()[part->index].name == name) return part.get();
  }
  return nullptr;
}

std::uint64_t DeferredParts::declared_size(const Part& part) const noexcept {
  return archive_.members()[part.index].uncompressed_size;
}

XlsxResult<std::string_view> DeferredParts::next_chunk(Part& part) {
  if (part.failure) return std::unexpected(*part.failure);
  if (part.ended) return std::string_view{};
  if (!part.stream) {
    // The scan opened this member successfully with the same archive: opening it again gives
    // the same answer, and any failure is still the member's own.
    auto stream = archive_.open_member(part.index, part.budget);
    if (!stream) {
      part.failure = stream.error();
      return std::unexpected(stream.error());
    }
    part.stream.emplace(std::move(*stream));
  }
  auto chunk = part.stream->next();
  if (!chunk) {
    part.failure = chunk.error();
  } else if (chunk->empty()) {
    part.ended = true;
  }
  return chunk;
}

XlsxStatus DeferredParts::feed(Part& part, XmlReader& reader) {
  if (part.stream && !part.failure && !part.ended) {
    // The open member's next chunk is unpacked straight into the reader's buffer: the same
    // chunk next_chunk() would answer, without the copy out of the stream's own buffer.
    XlsxResult<std::size_t> appended = 0;
    const bool fed = reader.feed_in_place([&](std::string& buffer) {
      const std::size_t before = buffer.size();
      buffer.reserve(before + kZipChunkBytes);
      appended = part.stream->append_next(buffer);
      if (!appended) buffer.resize(before);
    });
    if (fed) {
      if (!appended) {
        part.failure = appended.error();
        return std::unexpected(appended.error());
      }
      if (*appended == 0) {
        part.ended = true;
        reader.finish();
      }
      return {};
    }
  }
  return feed_copied(part, reader);
}

XlsxStatus DeferredParts::feed_copied(Part& part, XmlReader& reader) {
  LEDGROVE_TRY_ASSIGN(auto chunk, next_chunk(part));
  if (chunk.empty()) {
    reader.finish();
    return {};
  }
  // A reader that cannot take more input is one the caller has finished: nothing to feed.
  (void)reader.feed(chunk);
  return {};
}

std::optional<XlsxError> DeferredParts::settle() {
  for (const std::unique_ptr<Part>& part : parts_) {
    while (true) {
      auto chunk = next_chunk(*part);
      if (!chunk) return chunk.error();
      if (chunk->empty()) break;
    }
  }
  return std::nullopt;
}

}  // namespace ledgrove::engine

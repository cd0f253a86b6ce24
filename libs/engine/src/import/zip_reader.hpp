#pragma once
// The ZIP container of a workbook, read as hostile input.
//
// Two layers:
//   * ZipArchive / ZipMemberStream: the container itself. The archive is opened from its end
//     record and central directory only; a member is then streamed in chunks of at most
//     kZipChunkBytes decompressed bytes, each chunk polled against the cancel flag and the
//     deadline and counted against the expanded-bytes budget before anyone sees it, and the
//     CRC-32 and size are checked at the member's end.
//   * read_xlsx_package: the member scan of a workbook import over that container: every
//     member in central-directory order through the encryption test, the name rules, the active
//     content test and the budget, keeping only the parts the later readers need.
//
// Only stored and deflated members are read. Multi-disk and ZIP64 archives are not: a workbook
// within the input limit never needs them, so their markers are treated as a broken container.
// Member names are kept as the raw bytes of the central directory, never decoded.
//
// Every failure is an XlsxError with the code of the import: INVALID_XLSX_CONTAINER for anything
// wrong with the container, ZIP_MEMBER_LIMIT, ENCRYPTED_XLSX_UNSUPPORTED, INVALID_XLSX_PART,
// ACTIVE_XLSX_CONTENT, EXPANDED_LIMIT, CANCELLED and DEADLINE_EXCEEDED.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "import/frame.hpp"
#include "import/xlsx_error.hpp"
#include "import/xml_reader.hpp"

namespace ledgrove::engine {

// The largest piece of decompressed output a member stream hands out at once.
inline constexpr std::size_t kZipChunkBytes = 8192;

// One central-directory entry, as the archive states it.
struct ZipMember {
  std::string name;  // raw bytes of the stored name
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t local_header_offset = 0;

  // Traditional, strong or AES encryption, as the central directory marks it.
  [[nodiscard]] bool encrypted() const noexcept;
};

class ZipMemberStream;

class ZipArchive {
 public:
  // Finds the end record and reads the whole central directory. Anything inconsistent (no end
  // record, several disks, ZIP64 markers, a directory or a local header offset outside the file,
  // an entry count that does not match the directory) is INVALID_XLSX_CONTAINER. A well-formed
  // directory with more than `max_members` entries is ZIP_MEMBER_LIMIT; no member data has been
  // looked at then. `input` must outlive the archive and every stream opened from it.
  [[nodiscard]] static XlsxResult<ZipArchive> open(std::string_view input, std::uint64_t max_members);

  // In central-directory order.
  [[nodiscard]] const std::vector<ZipMember>& members() const noexcept { return members_; }

  // Prepares member `index` for streaming: ENCRYPTED_XLSX_UNSUPPORTED when the central directory
  // marks it encrypted (its data is not touched), else INVALID_XLSX_CONTAINER for a local header
  // that disagrees with the directory, data outside the file, a data descriptor that contradicts
  // the directory, or a method other than stored or deflate. An index out of range is a broken
  // container too. `progress` must outlive the stream.
  [[nodiscard]] XlsxResult<ZipMemberStream> open_member(std::size_t index, ImportBudget& progress) const;

 private:
  ZipArchive(std::string_view input, std::size_t directory_offset, std::vector<ZipMember> members)
      : input_(input), directory_offset_(directory_offset), members_(std::move(members)) {}

  std::string_view input_;
  std::size_t directory_offset_ = 0;  // member data lies before it
  std::vector<ZipMember> members_;
};

// The decompressed bytes of one member, pulled chunk by chunk.
class ZipMemberStream {
 public:
  ZipMemberStream(ZipMemberStream&&) noexcept;
  ZipMemberStream& operator=(ZipMemberStream&&) noexcept;
  ZipMemberStream(const ZipMemberStream&) = delete;
  ZipMemberStream& operator=(const ZipMemberStream&) = delete;
  ~ZipMemberStream();

  // The next 1 to kZipChunkBytes bytes, or an empty view once the member has ended and its size
  // and CRC-32 matched the directory. Before a chunk is returned: CANCELLED or DEADLINE_EXCEEDED
  // from a poll, then EXPANDED_LIMIT when it would take the import's expanded bytes past the
  // limit (the total is left at its last value within the limit), then INVALID_XLSX_CONTAINER
  // when the member runs past its declared size. Malformed or truncated deflate data, trailing
  // bytes after the deflate stream, a short member or a CRC mismatch are INVALID_XLSX_CONTAINER.
  // The view is valid until the next call. After an error every later call repeats it.
  [[nodiscard]] XlsxResult<std::string_view> next();

  // next() with the chunk appended to `out`: the same chunks, checks and codes, but a deflated
  // member is inflated straight into `out`'s room instead of being copied there. The chunk's
  // length, 0 once the member has ended. After an error `out` may hold part of a chunk.
  [[nodiscard]] XlsxResult<std::size_t> append_next(std::string& out);

 private:
  friend class ZipArchive;
  struct State;
  explicit ZipMemberStream(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// The package a workbook import goes on with after the member scan.
struct XlsxPackage {
  // Every member name, exactly as stored; relationship targets are checked against it.
  std::set<std::string, std::less<>> member_names;
  // The complete bytes of the retained members, by name in byte order.
  std::map<std::string, std::string, std::less<>> retained_parts;
};

// Opens the container (limit: the context's ZIP member limit) and scans every member in
// central-directory order: poll; encryption; open; name rules; active content; then the whole
// member decompressed under the budget of `progress`, retained or discarded. The first failure
// ends the scan with its code.
[[nodiscard]] XlsxResult<XlsxPackage> read_xlsx_package(std::string_view input, ImportBudget& progress);

// The shared strings and the worksheets of a package, left packed by the member scan and
// unpacked later, chunk by chunk, as their readers go. Each keeps the expanded-byte count it
// had in the scan, so it is unpacked under exactly the checks and codes the scan would have
// applied to it there; settle() then decides what the scan would have answered: a member that
// fails to unpack came before anything read after it.
class DeferredParts {
 public:
  struct Part;

  explicit DeferredParts(ZipArchive archive);
  DeferredParts(DeferredParts&&) noexcept;
  DeferredParts& operator=(DeferredParts&&) noexcept;
  DeferredParts(const DeferredParts&) = delete;
  DeferredParts& operator=(const DeferredParts&) = delete;
  ~DeferredParts();

  // Whether the scan defers a member of this name: the shared strings and every ".xml" part
  // under "xl/worksheets/".
  [[nodiscard]] static bool defers(std::string_view name) noexcept;

  // Records member `index` as met in the scan with `expanded_before` bytes counted before it.
  void add(std::size_t index, std::uint64_t expanded_before, const ImportContext& context);

  // The deferred part of that name, or nullptr.
  [[nodiscard]] Part* find(std::string_view name) noexcept;
  [[nodiscard]] std::uint64_t declared_size(const Part& part) const noexcept;

  // Feeds `reader` the part's next chunk, or finishes it once the member has ended with its size
  // and CRC-32 matched; the member's failure otherwise (repeated by every later call).
  [[nodiscard]] XlsxStatus feed(Part& part, XmlReader& reader);
  // feed() with every chunk unpacked into the stream's own buffer and copied into the reader's:
  // the plain form, kept as the reference feed() is tested against.
  [[nodiscard]] XlsxStatus feed_copied(Part& part, XmlReader& reader);

  // Unpacks, in central-directory order, every deferred part not yet unpacked to its end (from
  // where its reader left it) and answers the first failure, or nothing.
  [[nodiscard]] std::optional<XlsxError> settle();

  [[nodiscard]] const ZipArchive& archive() const noexcept { return archive_; }

 private:
  [[nodiscard]] XlsxResult<std::string_view> next_chunk(Part& part);

  ZipArchive archive_;
  std::vector<std::unique_ptr<Part>> parts_;  // in central-directory order
};

// The member scan of read_xlsx_package with the parts DeferredParts::defers names left packed
// whenever the expanded-byte budget holds their declared size (a member that unpacks at all
// unpacks to exactly that size, so no other member can succeed the scan's way): `package` then
// holds every other retained part, and every member name. A failure of the scan is settled
// against the parts deferred before it, so that the answer is the one read_xlsx_package gives.
struct StreamedPackage {
  XlsxPackage package;
  DeferredParts parts;
};
[[nodiscard]] XlsxResult<StreamedPackage> read_xlsx_package_streamed(std::string_view input, ImportBudget& progress);

// The name rules of a package member: INVALID_XLSX_PART for an empty name, a leading "/", a "\",
// "%" or ":", an empty, "." or ".." piece between slashes (a directory entry "xl/" included).
// Repeats are the scan's concern.
[[nodiscard]] XlsxStatus check_member_name(std::string_view name);

// The text after the last "." of the last "/"-piece, or empty when that piece has no "." beyond
// its first character ("_rels/.rels" has none).
[[nodiscard]] std::string_view member_name_extension(std::string_view name) noexcept;

// A VBA project, an external link, an ActiveX control, an embedded object or any ".bin" part
// other than the printer settings directly under "xl/printerSettings/".
[[nodiscard]] bool is_active_part_name(std::string_view name);

// Whether the scan keeps a member's bytes: the content types, the workbook, the shared strings,
// every ".rels" part and every ".xml" part under "xl/worksheets/".
[[nodiscard]] bool is_retained_member(std::string_view name) noexcept;

}  // namespace ledgrove::engine

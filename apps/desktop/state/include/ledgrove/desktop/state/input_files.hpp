#pragma once
// The two things the input store does with a picked file's path besides keeping it: the name the
// user sees, and reading the file whole under a size limit.
//
// Display name: the text after the path's last "/". There is none (INPUT_NAME_INVALID) when
// that text
//   - is empty (an empty path, or one ending in "/"), "." or "..";
//   - is not valid UTF-8, or is longer than 255 bytes (no file system here has longer names);
//   - holds a control character (U+0000-U+001F, U+007F-U+009F) or a direction mark or override
//     (U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), which would make the name shown differ
//     from the file's real name ("fatura\u202Evsc.exe" shows as "faturaexe.csv").
// The rest of the path is not judged: the operating system resolves it when the file is opened.
// std::filesystem::path::filename() is not used: it answers "" for "a/" and ".." for "c/..".
//
// Reading: stat (following links) must find a regular file; the open is read-only,
// non-blocking and close-on-exec, so a FIFO swapped in after the stat cannot block it; fstat of
// the open descriptor must again find a regular file, so a link swapped in between is caught;
// then at most 16 MiB + 1 bytes are read. Other programs may keep the file open meanwhile.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ledgrove/desktop/state/codes.hpp"

namespace ledgrove::desktop {

inline constexpr std::size_t kMaxInputFileBytes = 16 * 1024 * 1024;  // 16,777,216
inline constexpr std::size_t kMaxDisplayNameBytes = 255;

struct OpenedInput {
  std::string display_name;
  std::string bytes;
};

[[nodiscard]] std::optional<std::string> display_name_of(const std::filesystem::path& path);

// The whole file: INPUT_UNREADABLE (missing, not a regular file, open or read failure) or
// INPUT_TOO_LARGE (more than 16 MiB).
[[nodiscard]] StateResult<std::string> read_input_file(const std::filesystem::path& path);

}  // namespace ledgrove::desktop

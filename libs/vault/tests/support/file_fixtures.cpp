/*
 * Reads and writes whole files in binary mode, so bytes come back as they were written, and wraps
 * chosen plaintexts with the platform's data protection. It also caps how large a file of this
 * process may grow. Both caps lower the soft RLIMIT_FSIZE and differ in how SIGXFSZ is handled,
 * which decides whether an oversized write fails or ends the process.
 */
#include "file_fixtures.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "ledgrove/platform/data_protection.hpp"

namespace ledgrove::vault::fixtures {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes read_bytes(const std::filesystem::path& path) {
  // A file that cannot be opened reads as no bytes, the same as an empty one.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // With the error code, a folder that cannot be opened yields an empty range instead of throwing.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

Bytes protect_for_user(const Bytes& plaintext) {
  auto blob = platform::dpapi_protect(plaintext);
  EXPECT_TRUE(blob.has_value());
  // EXPECT does not leave the function, so the missing blob must be caught before it is
  // dereferenced.
  if (!blob) return {};
  return Bytes(blob->span().begin(), blob->span().end());
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  // Ignored before the limit drops, so no write can meet the cap with the signal still deadly. The
  // destructor undoes the two in reverse order.
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Copying keeps the hard limit, which lets the soft one be raised again later.
  rlimit limit = saved_;
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, saved_handler_);
}

void die_at_file_size(rlim_t bytes) {
  // A child inherits an ignored signal, which would turn the kill into a failed write.
  std::signal(SIGXFSZ, SIG_DFL);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace ledgrove::vault::fixtures

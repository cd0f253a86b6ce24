// engine_import_process: one import of one file as a process of its own, for the whole-process
// import benchmark (libs/engine/bench/import_process_bench.cpp), which runs it beside
// `sha256sum` or `unzip -p` of the same file and compares their CPU time and peak memory.
//
//   engine_import_process <csv|ofx-sgml|ofx-sgml-1252|xlsx> <file> [map|read]
//   engine_import_process write <folder>
//
// The file is imported under the benchmark's mapping and source for that format. "map" (the
// default) reads it through a private read-only mapping: its pages come from the page cache as
// they are touched and none is zeroed first. "read" reads it into a buffer of its own, as a
// program that reads a whole file usually does, for comparison. Prints the number of entries and
// the process's peak resident memory in KiB ("98241 93376"), read last, after the outcome is
// gone; exit code 0 for an import that succeeded, 1 for any other outcome, 2 for a usage or file
// error. "write" puts the benchmark files into the folder (input.csv, input.ofx-sgml,
// input.ofx-sgml-1252, input.xlsx), to run or profile an import by hand.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "import_inputs.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace {

// A whole file mapped read-only, unmapped when it goes.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      size_ = static_cast<std::size_t>(info.st_size);
      if (size_ == 0) {
        opened_ = true;
      } else if (void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0); at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        opened_ = true;
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  [[nodiscard]] bool opened() const noexcept { return opened_; }
  [[nodiscard]] std::string_view bytes() const noexcept {
    return data_ == nullptr ? std::string_view() : std::string_view(data_, size_);
  }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
  bool opened_ = false;
};

// A line of /proc/self/status in KiB ("VmHWM": the peak resident size).
std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1));
    }
  }
  return 0;
}

bool write_inputs(const std::string& folder) {
  using namespace ledgrove::engine;
  const std::pair<const char*, std::string> files[] = {
      {"/input.csv", bench::make_csv_input()},
      {"/input.ofx-sgml", bench::make_ofx_input()},
      {"/input.ofx-sgml-1252", bench::make_ofx_input(bench::kWindows1252Memo)},
      {"/input.xlsx", bench::write_zip(bench::make_workbook_members())},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder + name, std::ios::binary);
    if (!(out << bytes)) return false;
  }
  return true;
}

// The number of entries, or nullopt after printing why the import failed.
std::optional<std::size_t> import_bytes(std::string_view bytes, std::string_view format) {
  using namespace ledgrove::engine;
  const bench::BenchImport job = bench::bench_import(format);
  ImportContext context = default_import_context();
  context.deadline = MonotonicInstant::max();
  const ImportResult result = import_file(bytes, job.format, job.mapping, job.source, context);
  if (!result) {
    std::fprintf(stderr, "contract error %s\n", ledgrove::contracts::to_text(result.error()).data());
    return std::nullopt;
  }
  if (result->code) {
    std::fprintf(stderr, "import code %s\n", to_text(*result->code).data());
    return std::nullopt;
  }
  return result->entries.size();
}

int report(std::optional<std::size_t> entries) {
  if (!entries) return 1;
  std::printf("%zu %llu\n", *entries, static_cast<unsigned long long>(status_kib("VmHWM")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: engine_import_process <csv|ofx-sgml|ofx-sgml-1252|xlsx> <file> [map|read]\n"
                         "       engine_import_process write <folder>\n");
    return 2;
  }
  const std::string_view format = argv[1];
  if (format == "write") return write_inputs(argv[2]) ? 0 : 2;
  const std::string_view how = argc == 4 ? argv[3] : "map";
  if (how == "read") {
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    if (!in) return 2;
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return 2;
    return report(import_bytes(bytes, format));
  }
  const MappedFile file(argv[2]);
  if (!file.opened()) return 2;
  return report(import_bytes(file.bytes(), format));
}

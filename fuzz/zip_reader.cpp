// The ZIP reader: the directory, then every member streamed to its end under the import's
// budget, then the package scan the workbook import makes.
#include "fuzz_support.hpp"
#include "import/zip_reader.hpp"

namespace engine = ledgrove::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const engine::ImportContext context = ledgrove::fuzz::import_context();
  {
    engine::ImportBudget progress(context);
    (void)engine::read_xlsx_package(input, progress);
  }
  auto archive = engine::ZipArchive::open(input, context.max_zip_members);
  if (!archive) return 0;
  engine::ImportBudget progress(context);
  for (std::size_t i = 0; i < archive->members().size(); ++i) {
    auto stream = archive->open_member(i, progress);
    if (!stream) continue;
    std::uint64_t bytes = 0;
    for (;;) {
      auto chunk = stream->next();
      if (!chunk || chunk->empty()) break;
      bytes += chunk->size();
      // A member never yields more than its directory entry declares.
      LEDGROVE_FUZZ_CHECK(bytes <= archive->members()[i].uncompressed_size);
    }
  }
  return 0;
}

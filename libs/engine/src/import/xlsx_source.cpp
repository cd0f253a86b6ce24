#include "readers.hpp"

namespace ledgrove::engine {

// Workbooks are not read yet: until the workbook reader exists, an XLSX input is refused as a
// format this build does not read.
ImportResult read_xlsx_source(std::string_view, std::string_view, const SourceMapping&,
                              const ImportSourceContext& source, const ImportContext&) {
  return refusal_outcome(source, "UNSUPPORTED_FORMAT");
}

}  // namespace ledgrove::engine

#pragma once
// The format readers behind import_file. Each makes its own budget and returns an outcome, or a
// contract error for a caller fault; import_file sets the outcome's input digest afterwards.
// `input_sha256` is the SHA-256 text of the raw input, computed once by import_file, which the
// readers put into every entry identifier.

#include <string_view>

#include "import/frame.hpp"

namespace ledgrove::engine {

[[nodiscard]] ImportResult read_csv_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                           const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult read_ofx_xml_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                               const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult read_ofx_sgml_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                                const ImportSourceContext& source, const ImportContext& context);
[[nodiscard]] ImportResult read_xlsx_source(std::string_view input, std::string_view input_sha256, const SourceMapping& mapping,
                                            const ImportSourceContext& source, const ImportContext& context);
// The same outcome with every part unpacked whole before any is read: the way the workbook
// reader went before it streamed its shared strings and worksheet, kept as their reference.
[[nodiscard]] ImportResult read_xlsx_source_whole(std::string_view input, std::string_view input_sha256,
                                                  const SourceMapping& mapping, const ImportSourceContext& source,
                                                  const ImportContext& context);

}  // namespace ledgrove::engine

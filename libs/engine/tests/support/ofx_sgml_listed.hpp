#pragma once
// The OFX SGML reader as it was before it built entries while reading: the reference of the
// reader's differential tests.

#include <string_view>

#include "import/frame.hpp"

namespace ledgrove::engine::testing {

// What read_ofx_sgml_source answered when it read the whole body into a list of transactions
// first and only then turned them into entries.
[[nodiscard]] ImportResult read_ofx_sgml_listed(std::string_view input, std::string_view input_sha256,
                                                const SourceMapping& mapping, const ImportSourceContext& source,
                                                const ImportContext& context);

}  // namespace ledgrove::engine::testing

#pragma once
// The demonstration: two small CSV files built into the program (an ERP ledger and a bank
// statement) imported with the real import engine, reconciled in process and summarised, and the
// summary's CSV export. Nothing is stored, no session or workspace is needed, and every call
// starts again from the built-in bytes, so two calls always agree.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/records.hpp"
#include "ledgrove/desktop/wire/command_results.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::results {

// The built-in corpora, byte for byte: ";" between fields, LF after every line, no byte order mark.
[[nodiscard]] std::string_view demo_erp_corpus() noexcept;   // 813 bytes
[[nodiscard]] std::string_view demo_bank_corpus() noexcept;  // 745 bytes

// Their SHA-256, fixed when the program is built; a corpus that no longer hashes to its digest
// is never imported.
inline constexpr std::string_view kDemoErpSha256 = "c558426dfa86b5a03f01e49e8d9296d5a83977edf401589e0eafc17c3aa65c07";
inline constexpr std::string_view kDemoBankSha256 = "135a1f6bd02af49a586d905f4296239ed1d85c071e71154fde36d17174a913e2";

inline constexpr std::string_view kDemoRoot = "DEMO0001";
inline constexpr std::string_view kDemoEstablishment = "DEMO0001000107";
inline constexpr std::string_view kDemoAccount = "conta-01";
inline constexpr std::string_view kDemoRunId = "demonstracao";
inline constexpr std::string_view kDemoLabel = "DEMONSTRACAO";

inline constexpr std::string_view kDemoCorpusTampered = "DEMO_CORPUS_TAMPERED";
inline constexpr std::string_view kDemoCorpusInvalid = "DEMO_CORPUS_INVALID";
inline constexpr std::string_view kDemoEngineFailed = "DEMO_ENGINE_FAILED";
inline constexpr std::string_view kDemoExportFailed = "DEMO_EXPORT_FAILED";

// The demonstration's error: one of the four code texts above.
using DemoResult = std::expected<desktop::wire::DemoTourResult, std::string_view>;

// The source record of one corpus: its name is both source id and file id.
[[nodiscard]] engine::ImportSourceContext demo_source(std::string_view name, contracts::SourceRole role);

// Imports one corpus as the program does with a file whose layout it has not seen: the first
// import must report LAYOUT_CHANGED with the layout it found; the second, under that layout, must
// be clean. Anything else is DEMO_CORPUS_INVALID.
[[nodiscard]] std::expected<engine::ImportOutcome, std::string_view> import_demo_corpus(
    std::string_view corpus, const engine::ImportSourceContext& source);

// One row per entry, in order; the residual is "0" for an entry that is either side of an
// allocation, its own cents otherwise.
[[nodiscard]] std::vector<desktop::wire::DemoResidualRow> build_demo_rows(
    std::span<const contracts::Entry> entries, std::span<const contracts::Allocation> allocations);

// The whole demonstration over the built-in corpora.
[[nodiscard]] DemoResult run_demo_corpus();
// The same over given corpus bytes and digests, so that a tampered corpus can be shown refused.
[[nodiscard]] DemoResult run_demo_corpus_over(std::string_view erp, std::string_view bank,
                                              std::string_view erp_sha256, std::string_view bank_sha256);

// --- the demonstration's CSV export ----------------------------------------------------------------

// The marker line and the header, each ended by LF: what a result without items exports as.
inline constexpr std::string_view kDemoCsvPreamble =
    "DEMONSTRACAO\ntipo;referencia_origem;data_origem;referencia_destino;data_destino;centavos\n";

// A text field as it goes into the file: the formula guard first, then double quotes around a
// text holding a double quote, ";", CR or LF (inner double quotes doubled).
[[nodiscard]] std::string demo_csv_field(std::string_view text);

// One "automatico" line per automatic item, then one "pendente" line per review item; a cents
// text that is not an integer (optional "-" then digits) fails the whole export.
[[nodiscard]] std::expected<std::string, std::string_view> write_demo_result_csv(
    const desktop::wire::DemoTourResult& result);

}  // namespace ledgrove::results

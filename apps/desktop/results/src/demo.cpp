// The demonstration run and its CSV export.

#include "ledgrove/results/demo.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/desktop/wire/text_parsers.hpp"
#include "ledgrove/engine/cancel.hpp"
#include "ledgrove/engine/export/export.hpp"
#include "ledgrove/engine/import/codes.hpp"
#include "ledgrove/engine/import/mapping.hpp"
#include "ledgrove/engine/matching/engine.hpp"
#include "ledgrove/engine/matching/limits.hpp"

namespace ledgrove::results {
namespace {

using desktop::wire::DemoResidualRow;
using desktop::wire::DemoReviewItem;
using desktop::wire::DemoTourResult;

// NF-2026-0001 to NF-2026-0011 recur in the bank corpus with the same date, amount and document.
// NF-2026-0012 to NF-2026-0014 have no bank line with their document, and the last two bank lines
// have amounts found on no ERP line, so both sides hold entries without an obvious partner.
constexpr std::string_view kErpCorpus =
    "data;valor;documento;contraparte\n"
    "03/08/2026;1.280,40;NF-2026-0001;Cliente Demonstracao 01\n"
    "05/08/2026;950,00;NF-2026-0002;Cliente Demonstracao 02\n"
    "07/08/2026;430,50;NF-2026-0003;Cliente Demonstracao 03\n"
    "10/08/2026;2.100,00;NF-2026-0004;Cliente Demonstracao 04\n"
    "11/08/2026;675,00;NF-2026-0005;Cliente Demonstracao 05\n"
    "13/08/2026;1.320,75;NF-2026-0006;Cliente Demonstracao 06\n"
    "14/08/2026;888,00;NF-2026-0007;Cliente Demonstracao 07\n"
    "17/08/2026;1.500,00;NF-2026-0008;Cliente Demonstracao 08\n"
    "19/08/2026;762,30;NF-2026-0009;Cliente Demonstracao 09\n"
    "21/08/2026;540,00;NF-2026-0010;Cliente Demonstracao 10\n"
    "24/08/2026;999,90;NF-2026-0011;Cliente Demonstracao 11\n"
    "25/08/2026;620,00;NF-2026-0012;Cliente Demonstracao 12\n"
    "27/08/2026;340,50;NF-2026-0013;Cliente Demonstracao 13\n"
    "29/08/2026;1.150,00;NF-2026-0014;Cliente Demonstracao 14\n";

// Lines 13 and 14 carry no documento: two ";" in a row.
constexpr std::string_view kBankCorpus =
    "data;valor;documento;historico\n"
    "03/08/2026;1.280,40;NF-2026-0001;Recebimento identificado\n"
    "05/08/2026;950,00;NF-2026-0002;Recebimento identificado\n"
    "07/08/2026;430,50;NF-2026-0003;Recebimento identificado\n"
    "10/08/2026;2.100,00;NF-2026-0004;Recebimento identificado\n"
    "11/08/2026;675,00;NF-2026-0005;Recebimento identificado\n"
    "13/08/2026;1.320,75;NF-2026-0006;Recebimento identificado\n"
    "14/08/2026;888,00;NF-2026-0007;Recebimento identificado\n"
    "17/08/2026;1.500,00;NF-2026-0008;Recebimento identificado\n"
    "19/08/2026;762,30;NF-2026-0009;Recebimento identificado\n"
    "21/08/2026;540,00;NF-2026-0010;Recebimento identificado\n"
    "24/08/2026;999,90;NF-2026-0011;Recebimento identificado\n"
    "26/08/2026;300,00;;TED recebida sem identificacao\n"
    "28/08/2026;175,25;;Deposito em dinheiro\n";

// An edit that changes a corpus's length stops the build here. One that keeps the length compiles,
// and is refused at run time by the digest comparison in run_demo_corpus_over. A deliberate edit
// therefore has to update the digests in the header as well as these sizes.
static_assert(kErpCorpus.size() == 813);
static_assert(kBankCorpus.size() == 745);

// The window opens on the date of the earliest corpus line, 03/08/2026, and closes four days after
// the latest, 29/08/2026. Corpus dates and window have to move together.
constexpr std::string_view kWindowFrom = "2026-08-03";
constexpr std::string_view kWindowTo = "2026-09-02";
constexpr std::string_view kEngineVersion = "0.1.0";

// One mapping serves both corpora because their first three headers are the same. The fourth
// column, contraparte in one and historico in the other, is not named here. The layout fingerprint
// is filled in later by import_demo_corpus.
[[nodiscard]] engine::SourceMapping demo_mapping() {
  return engine::new_csv_mapping("utf-8", U';', "data", "valor", "documento");
}

[[nodiscard]] contracts::RunManifest demo_manifest(std::vector<contracts::InputDigest> digests) {
  std::sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) {
    // Ordering by source id, then file id, makes the manifest independent of the order the caller
    // lists its inputs in: "erp" then "banco" is stored as "banco" then "erp".
    return std::tie(a.source_id, a.file_id) < std::tie(b.source_id, b.file_id);
  });
  contracts::RunManifest manifest;
  manifest.version = 1;
  manifest.run_id = std::string(kDemoRunId);
  manifest.root = std::string(kDemoRoot);
  manifest.window = contracts::RunWindow{std::string(kWindowFrom), std::string(kWindowTo)};
  manifest.input_digests = std::move(digests);
  manifest.mapping_version = "sha256:" + std::string(64, '0');
  // Computed from default limits, the same ones run_demo_corpus_over gives the engine. Changing
  // the limits in one place only would leave a manifest that describes other rules than those
  // applied.
  manifest.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  manifest.engine_version = std::string(kEngineVersion);
  return manifest;
}

// An integer text: one optional "-", then at least one digit and nothing else.
[[nodiscard]] bool is_integer_text(std::string_view text) noexcept {
  // The sign goes first so that the emptiness test below also refuses a lone "-"; std::all_of
  // alone would accept an empty text. "-150" passes, while "", "--1" and "1,50" do not.
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The view is into a string literal, which lives as long as the program, so a caller may keep it.
std::string_view demo_erp_corpus() noexcept { return kErpCorpus; }
std::string_view demo_bank_corpus() noexcept { return kBankCorpus; }

engine::ImportSourceContext demo_source(std::string_view name, contracts::SourceRole role) {
  engine::ImportSourceContext source;
  source.source_id = std::string(name);
  source.file_id = std::string(name);
  source.root = std::string(kDemoRoot);
  // Root, establishment and account are the same for both corpora; only the name and the role tell
  // the two sources apart.
  source.establishment = std::string(kDemoEstablishment);
  source.account_id = std::string(kDemoAccount);
  source.role = role;
  return source;
}

std::expected<engine::ImportOutcome, std::string_view> import_demo_corpus(std::string_view corpus,
                                                                         const engine::ImportSourceContext& source) {
  engine::SourceMapping mapping = demo_mapping();
  auto first = engine::import_file_with_defaults(corpus, "csv", mapping, source);
  // The tests run left to right, so the outcome is read only once the import is known to have
  // answered. A clean first import is refused too, since the layout is expected to be new.
  if (!first || first->severity != engine::ImportSeverity::Adjustable || first->code != engine::ImportCode::LayoutChanged ||
      !first->detected_fingerprint) {
    return std::unexpected(kDemoCorpusInvalid);
  }
  // The only change between the two imports: the bytes, the source and the column names stay the
  // same, so a different answer comes from the layout now being known.
  mapping.layout_fingerprint = *first->detected_fingerprint;
  auto second = engine::import_file_with_defaults(corpus, "csv", mapping, source);
  if (!second || second->severity != engine::ImportSeverity::Ok) return std::unexpected(kDemoCorpusInvalid);
  // The explicit move is needed because *second is not itself a local variable; without it the
  // whole outcome would be copied.
  return std::move(*second);
}

std::vector<DemoResidualRow> build_demo_rows(std::span<const contracts::Entry> entries,
                                             std::span<const contracts::Allocation> allocations) {
  // The views point into the allocations' own strings, which outlive this set because it ends with
  // the call.
  std::set<std::string_view> allocated;
  for (const auto& allocation : allocations) {
    allocated.insert(allocation.left_id);
    allocated.insert(allocation.right_id);
  }
  std::vector<DemoResidualRow> rows;
  rows.reserve(entries.size());
  for (const auto& entry : entries) {
    // Membership alone decides the residual and no amount is subtracted: an entry of "62000" cents
    // shows "62000" when no allocation names it and "0" when one does, on either side.
    rows.push_back(DemoResidualRow{entry.id, entry.date, entry.cents, entry.reference, entry.role, entry.establishment,
                                   entry.account_id, entry.origin,
                                   allocated.contains(entry.id) ? std::string("0") : entry.cents});
  }
  return rows;
}

DemoResult run_demo_corpus_over(std::string_view erp, std::string_view bank, std::string_view erp_sha256,
                                std::string_view bank_sha256) {
  // Both digests are compared before either corpus is parsed, so one altered file stops the run
  // before any import.
  if (contracts::sha256_hex(erp) != erp_sha256 || contracts::sha256_hex(bank) != bank_sha256) {
    return std::unexpected(kDemoCorpusTampered);
  }
  auto erp_import = import_demo_corpus(erp, demo_source("erp", contracts::SourceRole::Erp));
  if (!erp_import) return std::unexpected(erp_import.error());
  auto bank_import = import_demo_corpus(bank, demo_source("banco", contracts::SourceRole::Bank));
  if (!bank_import) return std::unexpected(bank_import.error());

  std::vector<contracts::Entry> entries = std::move(erp_import->entries);
  // ERP entries come first and bank entries after them; build_demo_rows keeps that order in the
  // rows shown.
  entries.insert(entries.end(), std::make_move_iterator(bank_import->entries.begin()),
                 std::make_move_iterator(bank_import->entries.end()));
  // Only the entries were moved out of the two import outcomes, so their input digests can still
  // be read here.
  const contracts::RunManifest manifest =
      demo_manifest({{"erp", "erp", erp_import->input_sha256}, {"banco", "banco", bank_import->input_sha256}});

  // Nothing cancels the demonstration and it has no deadline: it is small and bounded.
  auto outcome = engine::run_matching_with_token(manifest, entries, engine::MatchingLimits{}, engine::new_cancel_token());
  if (!outcome) return std::unexpected(kDemoEngineFailed);
  const contracts::ReconciliationResult& result = outcome->result;

  desktop::wire::EntriesById by_id;
  // Allocations and pending entries are known by id, so this index has to be complete before the
  // items below are built from it.
  for (const auto& entry : entries) by_id.emplace(entry.id, entry);

  DemoTourResult tour;
  tour.label = std::string(kDemoLabel);
  auto automatic = desktop::wire::build_demo_automatic_items(result.allocations, by_id);
  if (!automatic) return std::unexpected(kDemoEngineFailed);
  tour.automatic_items = std::move(*automatic);
  for (const auto& id : result.pending_ids) {
    const auto entry = by_id.find(id);
    // An unknown pending id fails the whole run instead of being skipped, which keeps the number
    // of review items equal to the pending count set below.
    if (entry == by_id.end()) return std::unexpected(kDemoEngineFailed);
    tour.review_items.push_back(DemoReviewItem{entry->second.reference, entry->second.date, entry->second.cents});
  }
  tour.rows = build_demo_rows(entries, result.allocations);
  // Tested before the casts because narrowing to 32 bits would wrap silently: 4294967296 would be
  // shown as 0.
  if (result.allocations.size() > UINT32_MAX || result.pending_ids.size() > UINT32_MAX) {
    return std::unexpected(kDemoEngineFailed);
  }
  tour.automatic = static_cast<std::uint32_t>(result.allocations.size());
  tour.pending = static_cast<std::uint32_t>(result.pending_ids.size());
  return tour;
}

DemoResult run_demo_corpus() {
  return run_demo_corpus_over(kErpCorpus, kBankCorpus, kDemoErpSha256, kDemoBankSha256);
}

std::string demo_csv_field(std::string_view text) {
  // The guard has to see the raw text: once quoted, every such field begins with a double quote
  // and its own first character is hidden.
  std::string guarded = engine::neutralize_formula_cell(text);
  if (guarded.find_first_of("\";\r\n") == std::string::npos) return guarded;
  std::string quoted = "\"";
  for (const char c : guarded) {
    // Writes the extra quote before the character itself, so a"b leaves as "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::expected<std::string, std::string_view> write_demo_result_csv(const DemoTourResult& result) {
  std::string out(kDemoCsvPreamble);
  for (const auto& item : result.automatic_items) {
    // The cents are written below without guard or quotes, which this test makes possible: digits
    // and a leading "-" cannot break the line, and a negative amount stays a number. A failure
    // drops the text built so far, so no partial export is returned.
    if (!is_integer_text(item.cents)) return std::unexpected(kDemoExportFailed);
    out += "automatico;";
    // A missing reference becomes an empty field, so the line still has the header's six columns.
    out += demo_csv_field(item.left_reference.value_or(""));
    out += ';';
    out += demo_csv_field(item.left_date);
    out += ';';
    out += demo_csv_field(item.right_reference.value_or(""));
    out += ';';
    out += demo_csv_field(item.right_date);
    out += ';';
    out += item.cents;
    out += '\n';
  }
  for (const auto& item : result.review_items) {
    if (!is_integer_text(item.cents)) return std::unexpected(kDemoExportFailed);
    out += "pendente;";
    out += demo_csv_field(item.reference.value_or(""));
    out += ';';
    out += demo_csv_field(item.date);
    // The first ";" ends the date and the other two leave the destination reference and date
    // empty. Reference R, date D and cents 30000 give "pendente;R;D;;;30000", six fields as in the
    // header.
    out += ";;;";
    out += item.cents;
    out += '\n';
  }
  return out;
}

}  // namespace ledgrove::results

/*
 * Drives import_file from its entry point: a small CSV, a mapping, a source context and an
 * ImportContext go in, and the tests read what comes back. Two kinds of refusal are kept apart. A
 * fault in what the caller passed is a ContractError with no outcome, while a problem with the
 * input, a limit or a stop is an outcome that carries a code and a severity. The order of the
 * checks is pinned by inputs that fail two of them at once. Later tests call the budget steps and
 * the outcome builders directly, where cancellation, the clock and the counters meet.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/import.hpp"
#include "support/import_fixtures.hpp"

namespace ledgrove::engine {
namespace {

using contracts::ContractError;
using contracts::SourceRole;
using testing::source_context;
using testing::TestContext;

const std::string kCsv = "data;valor;documento\n05/03/2024;1.234,56;NF-1\n";
// Returns a new mapping on each call, so a test may change its copy without touching the others.
SourceMapping csv_mapping() { return new_csv_mapping("UTF-8", U';', "data", "valor", "documento"); }

TEST(ImportFileTest, TheDocumentedCsvExample) {
  ASSERT_EQ(kCsv.size(), 46u);
  TestContext t;
  auto result = import_file(kCsv, "csv", csv_mapping(), source_context(), t.context);
  ASSERT_TRUE(result.has_value());
  // code_text gives nullopt for an outcome without a code, which is how a successful import is
  // recognised.
  ASSERT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->severity, ImportSeverity::Ok);
  ASSERT_EQ(result->entries.size(), 1u);
  const contracts::Entry& e = result->entries[0];
  // The date is read day first, so 05/03/2024 is 5 March. In 1.234,56 the dot groups and the comma
  // is the decimal sign, which makes 123456 cents, kept as text.
  EXPECT_EQ(e.date, "2024-03-05");
  EXPECT_EQ(e.cents, "123456");
  EXPECT_EQ(e.reference, "NF-1");
  // Rows are counted from 1 and the header is one of them, so the first data line is row 2. A CSV
  // has no sheet to name.
  EXPECT_EQ(e.origin.row, 2u);
  EXPECT_EQ(e.origin.sheet, std::nullopt);
  EXPECT_EQ(result->input_sha256, contracts::sha256_hex(kCsv));
  EXPECT_EQ(result->detected_fingerprint, csv_mapping().layout_fingerprint);
  EXPECT_EQ(result->source_roles, std::vector<SourceRole>{SourceRole::Erp});
}

TEST(ImportFileTest, CallerFaultsAreContractErrors) {
  TestContext t;
  // The format "docx" is wrong here as well. An unknown format is normally answered with an
  // outcome, so getting InvalidContract shows that the source context is checked before the
  // format.
  ImportSourceContext bad_establishment = source_context();
  bad_establishment.root = "ABCD1234";  // the establishment no longer begins with the root
  EXPECT_EQ(import_file(kCsv, "docx", csv_mapping(), bad_establishment, t.context).error(),
            ContractError::InvalidContract);

  ImportSourceContext bad_id = source_context();
  bad_id.source_id = "-src";
  EXPECT_EQ(import_file(kCsv, "csv", csv_mapping(), bad_id, t.context).error(), ContractError::InvalidContract);

  struct Row {
    const char* name;
    ConfirmedBankAccount account;
    bool valid;
  };
  // Absent optional fields are accepted, but one that is present must not be empty, hold a tab or
  // run to 129 bytes. Non-ASCII text is allowed, and the currency has to be BRL.
  const std::vector<Row> rows = {
      {"plain", {"BRL", "001", "1234", "5678-9"}, true},
      {"non-ASCII passes", {"BRL", std::nullopt, "Agência", std::nullopt}, true},
      {"currency", {"USD", "001", std::nullopt, std::nullopt}, false},
      {"129 bytes", {"BRL", std::string(129, '1'), std::nullopt, std::nullopt}, false},
      {"tab", {"BRL", "0\t1", std::nullopt, std::nullopt}, false},
      {"empty", {"BRL", std::nullopt, std::nullopt, ""}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ImportSourceContext s = source_context();
    s.bank_account = row.account;
    auto result = import_file(kCsv, "csv", csv_mapping(), s, t.context);
    EXPECT_EQ(result.has_value(), row.valid);
    // error() may be read only when there is no value, so the valid rows skip it.
    if (!row.valid) {
      EXPECT_EQ(result.error(), ContractError::InvalidContract);
    }
  }

  SourceMapping no_separator = csv_mapping();
  // Zero is also what new_csv_mapping stores for a separator it cannot keep, so such a mapping is
  // refused here and never reaches the reader.
  no_separator.separator = 0;
  EXPECT_EQ(import_file(kCsv, "csv", no_separator, source_context(), t.context).error(), ContractError::InvalidContract);
}

TEST(ImportFileTest, OutcomesBeforeTheReader) {
  const SourceMapping with_fee =
      add_mapping_column(csv_mapping(), contracts::EntryComponentKind::Fee, "tarifa", "csv");
  struct Row {
    const char* name;
    std::string input;
    std::string format;
    SourceMapping mapping;
    SourceRole role;
    std::string code;
    ImportSeverity severity;
    // False where the outcome leaves input_sha256 empty: the role and size refusals come without a
    // digest, the format refusals with one.
    bool has_digest;
  };
  // The first row breaks two rules: its 20,000,000 bytes are also over the limit that the second
  // row passes by one byte. COMPONENT_ROLE_UNSUPPORTED must win, so the role is checked before the
  // size. The compound document row uses an xlsx mapping because a CSV mapping would not fit that
  // format, and the refusal must come from the leading bytes.
  const std::vector<Row> rows = {
      {"components on a bank source", std::string(20000000, 'x'), "csv", with_fee, SourceRole::Bank,
       "COMPONENT_ROLE_UNSUPPORTED", ImportSeverity::Adjustable, false},
      {"over the input limit", std::string(16777217, 'x'), "csv", csv_mapping(), SourceRole::Erp, "INPUT_LIMIT",
       ImportSeverity::Adjustable, false},
      {"upper-case format", kCsv, "XLSX", csv_mapping(), SourceRole::Erp, "UNSUPPORTED_FORMAT",
       ImportSeverity::Unsupported, true},
      {"plain ofx", kCsv, "ofx", csv_mapping(), SourceRole::Erp, "UNSUPPORTED_FORMAT", ImportSeverity::Unsupported, true},
      {"legacy workbook", kCsv, "xls", csv_mapping(), SourceRole::Erp, "LEGACY_EXCEL_UNSUPPORTED",
       ImportSeverity::Unsupported, true},
      {"compound document", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest", 12), "xlsx",
       new_xlsx_mapping("S", "data", "valor", "documento"), SourceRole::Erp, "LEGACY_OR_PROTECTED_EXCEL_UNSUPPORTED",
       ImportSeverity::Unsupported, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A context per row keeps one import from affecting the next.
    TestContext t;
    auto result = import_file(row.input, row.format, row.mapping, source_context(row.role), t.context);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(testing::code_text(result->code), row.code);
    EXPECT_EQ(result->severity, row.severity);
    EXPECT_EQ(result->input_sha256.empty(), !row.has_digest);
    EXPECT_TRUE(result->entries.empty());
    // A refused import still names the role of its source.
    EXPECT_EQ(result->source_roles, std::vector<SourceRole>{row.role});
  }
  // With component columns "xls" fails the mapping check first.
  TestContext t;
  // The same format without components gave LEGACY_EXCEL_UNSUPPORTED in the table above. The role
  // is Sales because components on a bank source have a refusal of their own, which would hide the
  // mapping check.
  EXPECT_EQ(import_file(kCsv, "xls", with_fee, source_context(SourceRole::Sales), t.context).error(),
            ContractError::InvalidContract);
}

TEST(ImportFileTest, ExactlyTheInputLimitIsRead) {
  TestContext t;
  // The limit is inclusive: with 46 allowed the 46 bytes are read, with 45 they are refused.
  t.context.max_input_bytes = kCsv.size();
  EXPECT_EQ(import_file(kCsv, "csv", csv_mapping(), source_context(), t.context)->code, std::nullopt);
  t.context.max_input_bytes = kCsv.size() - 1;
  EXPECT_EQ(testing::code_text(import_file(kCsv, "csv", csv_mapping(), source_context(), t.context)->code), "INPUT_LIMIT");
}

TEST(ImportFileTest, CancelAndDeadlineBeforeReading) {
  TestContext cancelled;
  cancelled.cancel();
  // The empty digest checked below shows that a token cancelled beforehand stops the import before
  // the input is hashed.
  auto result = import_file(kCsv, "csv", csv_mapping(), source_context(), cancelled.context);
  EXPECT_EQ(testing::code_text(result->code), "CANCELLED");
  EXPECT_EQ(result->severity, ImportSeverity::Unreadable);
  EXPECT_TRUE(result->input_sha256.empty());

  TestContext late;
  // The context has to exist before the clock moves, because its deadline is counted from the time
  // it was made. Reaching the deadline is enough; the clock need not go beyond it.
  testing::FakeClock::advance(std::chrono::seconds(30));  // exactly at the deadline
  result = import_file(kCsv, "csv", csv_mapping(), source_context(), late.context);
  EXPECT_EQ(testing::code_text(result->code), "DEADLINE_EXCEEDED");
  EXPECT_EQ(result->severity, ImportSeverity::Unreadable);
}

TEST(ImportFileTest, AContextAsConstructedHasNoDeadline) {
  // Once its deadline was the clock's epoch, so every import with it stopped at once.
  const ImportContext plain{};
  // The deadline is optional, and its absence must read as not passed rather than as a time long
  // gone.
  EXPECT_EQ(plain.deadline, std::nullopt);
  EXPECT_FALSE(plain.deadline_passed());
  auto result = import_file(kCsv, "csv", csv_mapping(), source_context(), plain);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), std::nullopt);
  EXPECT_EQ(result->entries.size(), 1u);

  // A deadline set on it is still kept.
  ImportContext late{};
  // The deadline is set to the fake clock's present reading, and an equal time counts as passed,
  // so the import stops without the clock being advanced.
  late.clock = &testing::FakeClock::now;
  late.deadline = testing::FakeClock::now();
  EXPECT_EQ(testing::code_text(import_file(kCsv, "csv", csv_mapping(), source_context(), late)->code),
            "DEADLINE_EXCEEDED");
}

TEST(ImportFileTest, TheFormatEnumReadsLikeItsText) {
  for (ImportFormat format : {ImportFormat::Csv, ImportFormat::Xlsx, ImportFormat::Xls, ImportFormat::OfxXml,
                              ImportFormat::OfxSgml}) {
    SCOPED_TRACE(to_text(format));
    TestContext a;
    TestContext b;
    // Each overload gets its own context, so the second call cannot be affected by the first. The
    // CSV mapping does not fit every format in the list, so a pair may fail; then the test asks
    // only that both overloads fail.
    const auto by_text = import_file(kCsv, to_text(format), csv_mapping(), source_context(), a.context);
    const auto by_enum = import_file(kCsv, format, csv_mapping(), source_context(), b.context);
    ASSERT_EQ(by_text.has_value(), by_enum.has_value());
    if (by_text) {
      EXPECT_EQ(by_text->code, by_enum->code);
      EXPECT_EQ(by_text->entries, by_enum->entries);
    }
  }
}

TEST(ImportCodeTest, EveryTextReadsBackAsItsCode) {
  std::set<std::string_view> texts;
  // Relies on the codes being numbered from 0 without gaps up to kImportCodeCount.
  for (std::size_t i = 0; i < kImportCodeCount; ++i) {
    const auto code = static_cast<ImportCode>(i);
    const std::string_view text = to_text(code);
    ASSERT_FALSE(text.empty()) << i;
    // insert reports false for a text already present, so two codes sharing one spelling fail here
    // and not only on the way back.
    EXPECT_TRUE(texts.insert(text).second) << text;
    EXPECT_EQ(import_code_from_text(text), code) << text;
  }
  // A number one past the last code has no text and gives an empty view. The empty text in turn
  // reads back as no code, as the rows below check.
  EXPECT_EQ(to_text(static_cast<ImportCode>(kImportCodeCount)), "");
  struct Row {
    std::string_view text;
    std::optional<ImportCode> code;
  };
  const std::vector<Row> rows = {
      {"MISSING_REQUIRED_FIELD", ImportCode::MissingRequiredField},
      {"DEADLINE_EXCEEDED", ImportCode::DeadlineExceeded},
      {"LEGACY_OR_PROTECTED_EXCEL_UNSUPPORTED", ImportCode::LegacyOrProtectedExcelUnsupported},
      {"missing_required_field", std::nullopt},  // exact case only
      {"MISSING_REQUIRED_FIELD ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(import_code_from_text(row.text), row.code) << row.text;

  // Plain "ofx" is no format text: a caller has to say "ofx-xml" or "ofx-sgml". Upper case is
  // refused too.
  const std::vector<std::pair<std::string_view, std::optional<ImportFormat>>> formats = {
      {"csv", ImportFormat::Csv},         {"xlsx", ImportFormat::Xlsx},         {"xls", ImportFormat::Xls},
      {"ofx-xml", ImportFormat::OfxXml}, {"ofx-sgml", ImportFormat::OfxSgml}, {"XLSX", std::nullopt},
      {"ofx", std::nullopt},             {"unknown", std::nullopt},
  };
  for (const auto& [text, format] : formats) {
    EXPECT_EQ(import_format_from_text(text), format) << text;
    if (format) {
      EXPECT_EQ(to_text(*format), text);
    }
  }
}

TEST(ImportFileTest, DefaultsAndTheContextWithDefaults) {
  const ImportContext defaults = default_import_context();
  // 16777216 is 16 x 1024 x 1024, the last size accepted; the size row above uses one byte more.
  // The expanded limit is four times as large.
  EXPECT_EQ(defaults.max_input_bytes, 16777216u);
  EXPECT_EQ(defaults.max_expanded_bytes, 67108864u);
  EXPECT_EQ(defaults.max_rows, 100000u);
  EXPECT_EQ(defaults.max_cells, 1000000u);
  EXPECT_EQ(defaults.max_shared_strings, 100000u);
  EXPECT_EQ(defaults.max_cell_text_bytes, 32768u);
  EXPECT_EQ(defaults.max_xml_depth, 64u);
  EXPECT_EQ(defaults.max_zip_members, 256u);
  EXPECT_EQ(defaults.max_entries, 100000u);
  EXPECT_EQ(defaults.clock_check_interval, 1000u);
  EXPECT_EQ(defaults.max_diagnostics, 64u);
  // ASSERT ends the test if there is no token, before cancelled() is asked.
  ASSERT_NE(defaults.cancel, nullptr);
  EXPECT_FALSE(defaults.cancelled());
  EXPECT_FALSE(defaults.deadline_passed());
  EXPECT_EQ(import_file_with_defaults(kCsv, "csv", csv_mapping(), source_context())->entries.size(), 1u);
}

TEST(BudgetTest, CountingStepsLetExactlyTheLimitPass) {
  TestContext t;
  // With a limit of 2 the third row is refused, and with a limit of 0 the very first cell. A
  // refused row does not stop the other counters of the same budget from answering.
  t.context.max_rows = 2;
  t.context.max_cells = 0;
  ImportBudget budget(t.context);
  EXPECT_TRUE(budget_row(budget));
  EXPECT_TRUE(budget_row(budget));
  EXPECT_EQ(budget_row(budget).error(), ImportLimitKind::RowLimit);
  EXPECT_EQ(budget_cell(budget).error(), ImportLimitKind::CellLimit);
  // The arguments are the length so far and the length to add. 0 + 32768 just fits, 1 + 32768 is
  // one too many, and UINT64_MAX + 1 would wrap to 0 and pass if the two were simply added.
  EXPECT_TRUE(budget_cell_text(budget, 0, 32768));
  EXPECT_EQ(budget_cell_text(budget, 1, 32768).error(), ImportLimitKind::CellTextLimit);
  EXPECT_EQ(budget_cell_text(budget, UINT64_MAX, 1).error(), ImportLimitKind::CellTextLimit);
  // With the counter at its largest value, one more row would wrap to 0 and look like an empty
  // budget. It must be refused even when the limit is that same largest value.
  budget.rows = UINT64_MAX;
  t.context.max_rows = UINT64_MAX;
  EXPECT_EQ(budget_row(budget).error(), ImportLimitKind::RowLimit);

  t.cancel();
  // Shared strings and the explicit clock check notice the cancellation on their first call,
  // unlike entries, which look only at intervals.
  ImportBudget stopped(t.context);
  EXPECT_EQ(budget_shared_string(stopped).error(), ImportLimitKind::Cancelled);
  EXPECT_EQ(budget_check_clock(stopped).error(), ImportLimitKind::Cancelled);
}

TEST(BudgetTest, EntriesLookAtTheClockOnlyEveryInterval) {
  TestContext t;
  // The limit is raised well above the thousand entries counted here, so that only the
  // cancellation can stop them.
  t.context.max_entries = 5000;
  ImportBudget budget(t.context);
  for (int i = 0; i < 998; ++i) ASSERT_TRUE(budget_entry(budget));
  t.cancel();
  EXPECT_TRUE(budget_entry(budget));  // entry 999: not looked at
  EXPECT_EQ(budget_entry(budget).error(), ImportLimitKind::Cancelled);  // entry 1000

  TestContext every;
  // An interval of 0 must not be used as a divisor. Entries are still counted: the first fills the
  // limit of 1 and the second is refused.
  every.context.clock_check_interval = 0;
  every.context.max_entries = 1;
  ImportBudget each(every.context);
  EXPECT_TRUE(budget_entry(each));
  EXPECT_EQ(budget_entry(each).error(), ImportLimitKind::EntryLimit);
}

TEST(BudgetTest, DiagnosticsStoppedByCancelAnswerAsCancelled) {
  TestContext t;
  t.cancel();
  ImportBudget budget(t.context);
  // A stop replaces the diagnostic: the outcome carries CANCELLED instead of InvalidDate, and its
  // list is empty.
  auto result = budgeted_diagnostic_outcome(budget, source_context(), ImportCode::InvalidDate, contracts::Ref{"s", "f", {}, 2}, "d");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(testing::code_text(result->code), "CANCELLED");
  EXPECT_TRUE(result->diagnostics.empty());

  TestContext none;
  // Having no room for even one diagnostic is a ContractError, not an outcome with a limit code.
  none.context.max_diagnostics = 0;
  ImportBudget empty(none.context);
  EXPECT_EQ(budgeted_diagnostic_outcome(empty, source_context(), ImportCode::InvalidDate, contracts::Ref{"s", "f", {}, 2}, "d")
                .error(),
            ContractError::OutOfRange);
}

TEST(OutcomeTest, LimitKindsCarryTheirCodesAndSeverities) {
  const ImportSourceContext s = source_context(SourceRole::Bank);
  EXPECT_EQ(testing::code_text(limit_outcome(s, ImportLimitKind::Cancelled).code), "CANCELLED");
  // Being stopped makes the source Unreadable, while a size limit such as ZipMemberLimit is
  // Adjustable.
  EXPECT_EQ(limit_outcome(s, ImportLimitKind::DeadlineExceeded).severity, ImportSeverity::Unreadable);
  EXPECT_EQ(testing::code_text(limit_outcome(s, ImportLimitKind::DiagnosticLimit).code), "DIAGNOSTIC_LIMIT");
  EXPECT_EQ(limit_outcome(s, ImportLimitKind::ZipMemberLimit).severity, ImportSeverity::Adjustable);
  const ImportOutcome d = diagnostic_outcome(s, ImportSeverity::Adjustable, ImportCode::InvalidMoney, contracts::Ref{"s", "f", {}, 4}, "valor");
  // The given code appears both on the outcome and on its one diagnostic, which also keeps the
  // column name.
  ASSERT_EQ(d.diagnostics.size(), 1u);
  EXPECT_EQ(to_text(d.diagnostics[0].code), "INVALID_MONEY");
  EXPECT_EQ(d.diagnostics[0].column, "valor");
  EXPECT_EQ(d.source_roles, std::vector<SourceRole>{SourceRole::Bank});
}

}  // namespace
}  // namespace ledgrove::engine

// Import speed against the floor every import pays: SHA-256 over the same bytes.
// Target: a whole CSV import (hashing, decoding, parsing, entry building with their SHA-256
// identifiers) within 5x the time of SHA-256 alone.

#include <benchmark/benchmark.h>

#include <string>

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/engine/import/import.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::size_t kInputBytes = 16 * 1024 * 1024;

// Rows of a bank export, padded with a description so that 16 MiB hold at most the row limit.
const std::string& csv_input() {
  static const std::string input = [] {
    std::string text = "data;valor;documento;historico\n";
    const std::string padding(120, 'x');
    for (std::size_t i = 0; text.size() < kInputBytes - 256 && i < 99999; ++i) {
      const std::size_t day = i % 28 + 1;
      text += (day < 10 ? "0" : "") + std::to_string(day) + "/03/2024;";
      text += std::to_string(i % 100000) + "," + std::to_string(10 + i % 90) + ";NF-" + std::to_string(i) + ";";
      text += "PAGAMENTO FORNECEDOR " + padding + "\n";
    }
    return text;
  }();
  return input;
}

ImportSourceContext bench_source() {
  ImportSourceContext source;
  source.source_id = "src-1";
  source.file_id = "file-1";
  source.root = "12ABC345";
  source.establishment = "12ABC34501DE35";
  source.account_id = "acct-1";
  source.role = contracts::SourceRole::Bank;
  return source;
}

void BM_Sha256OfCsv(benchmark::State& state) {
  const std::string& input = csv_input();
  for (auto _ : state) benchmark::DoNotOptimize(contracts::sha256_hex(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256OfCsv)->Unit(benchmark::kMillisecond);

void BM_ImportCsv(benchmark::State& state) {
  const std::string& input = csv_input();
  SourceMapping mapping = set_mapping_text(new_csv_mapping("utf-8", U';', "data", "valor", "documento"),
                                           "historico", "csv");
  const ImportSourceContext source = bench_source();
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, "csv", mapping, source, context);
    if (!result || result->code) {
      state.SkipWithError("import failed");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ImportCsv)->Unit(benchmark::kMillisecond);

// A bank statement of the entry limit's size, one transaction after another.
const std::string& ofx_input() {
  static const std::string input = [] {
    std::string text =
        "OFXHEADER:100\nDATA:OFXSGML\nVERSION:102\nSECURITY:NONE\nENCODING:USASCII\nCHARSET:1252\n"
        "COMPRESSION:NONE\nOLDFILEUID:NONE\nNEWFILEUID:NONE\n\n"
        "<OFX>\n<SIGNONMSGSRSV1><SONRS>\n<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<DTSERVER>20240331120000\n"
        "<LANGUAGE>POR\n</SONRS></SIGNONMSGSRSV1>\n<BANKMSGSRSV1><STMTTRNRS>\n<TRNUID>1\n"
        "<STATUS><CODE>0<SEVERITY>INFO</STATUS>\n<STMTRS>\n<CURDEF>BRL\n"
        "<BANKACCTFROM><BANKID>001<BRANCHID>0001<ACCTID>123<ACCTTYPE>CHECKING</BANKACCTFROM>\n"
        "<BANKTRANLIST><DTSTART>20240301<DTEND>20240331\n";
    for (std::size_t i = 0; i < 99000; ++i) {
      const std::size_t day = i % 28 + 1;
      const bool credit = i % 3 != 0;
      text += "<STMTTRN>\n<TRNTYPE>";
      text += credit ? "CREDIT" : "DEBIT";
      text += "\n<DTPOSTED>202403" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "120000\n<TRNAMT>";
      text += (credit ? "" : "-") + std::to_string(i % 5000) + "." + std::to_string(10 + i % 90);
      text += "\n<FITID>F" + std::to_string(i) + "\n<MEMO>PIX RECEBIDO CLIENTE " + std::to_string(i % 977) +
              "\n</STMTTRN>\n";
    }
    text += "</BANKTRANLIST>\n<LEDGERBAL><BALAMT>0.00<DTASOF>20240331</LEDGERBAL>\n</STMTRS>\n"
            "</STMTTRNRS></BANKMSGSRSV1>\n</OFX>\n";
    return text;
  }();
  return input;
}

void BM_Sha256OfOfx(benchmark::State& state) {
  const std::string& input = ofx_input();
  for (auto _ : state) benchmark::DoNotOptimize(contracts::sha256_hex(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_Sha256OfOfx)->Unit(benchmark::kMillisecond);

void BM_ImportOfxSgml(benchmark::State& state) {
  const std::string& input = ofx_input();
  const SourceMapping mapping = new_ofx_mapping();
  ImportSourceContext source = bench_source();
  source.bank_account = ConfirmedBankAccount{"BRL", "001", "0001", "123"};
  std::size_t entries = 0;
  for (auto _ : state) {
    ImportContext context = default_import_context();
    context.deadline = MonotonicInstant::max();
    auto result = import_file(input, "ofx-sgml", mapping, source, context);
    if (!result || result->code) {
      state.SkipWithError(result ? to_text(*result->code).data() : "contract error");
      return;
    }
    entries = result->entries.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ImportOfxSgml)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ledgrove::engine

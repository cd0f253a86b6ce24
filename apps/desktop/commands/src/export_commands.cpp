// export_local_result and export_demo_tour: the save dialog and the read of what is exported, each
// a blocking step of its own on the shared pool, and the publication on a writer's thread of its
// own: the chosen folder may hold it for as long as the folder does not answer.

#include <utility>
#include <vector>

#include "ledgrove/contracts/utf8.hpp"
#include "ledgrove/desktop/commands/export.hpp"
#include "ledgrove/desktop/commands/frame.hpp"
#include "ledgrove/desktop/commands/selection.hpp"
#include "ledgrove/results/demo.hpp"
#include "ledgrove/results/result_reads.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::desktop::commands {
namespace {

constexpr std::string_view kCancelled = "EXPORT_CANCELLED";
constexpr std::string_view kDialogFailed = "EXPORT_DIALOG_FAILED";
constexpr std::string_view kDestinationUnavailable = "EXPORT_DESTINATION_UNAVAILABLE";
constexpr std::string_view kCaptureFailed = "EXPORT_CAPTURE_FAILED";
constexpr std::string_view kPublicationFailed = "EXPORT_PUBLICATION_FAILED";
constexpr std::string_view kDemoEngineFailed = "DEMO_ENGINE_FAILED";

// The extension serves both the suggested file name and the dialog's filter, so the two cannot
// disagree with the format.
struct FormatChoice {
  engine::ExportFormat format;
  std::string_view extension;
};

// The frame has already refused any other text.
FormatChoice format_of(std::string_view text) {
  if (text == "xlsx") return {engine::ExportFormat::Xlsx, "xlsx"};
  if (text == "json") return {engine::ExportFormat::Json, "json"};
  return {engine::ExportFormat::Csv, "csv"};
}

// Both handlers capture one shared instance, which keeps these services alive for as long as
// either command stays registered.
struct Shared {
  std::shared_ptr<BlockingPool> pool;
  std::shared_ptr<FolderWriters> writers;
  std::shared_ptr<shell::DialogProvider> dialogs;
  std::shared_ptr<ExportFileOps> files;
};

// The save dialog on the pool: the chosen local path, or the code of how it ended.
std::expected<std::filesystem::path, std::string> ask_destination(const Shared& shared, std::string default_name,
                                                                  shell::FileFilter filter) {
  // The closure takes its own reference to the provider and owns the name and filters, so it
  // borrows nothing from this frame.
  auto dialogs = shared.dialogs;
  auto chosen = run_blocking(
      *shared.pool,
      [dialogs, default_name = std::move(default_name), filters = std::vector{std::move(filter)}] {
        return dialogs->save_file("", default_name, filters);
      },
      kDialogFailed);
  // The answer has three layers: the blocking step itself may fail, the dialog may report an
  // error, or the user may choose nothing. The first two answer EXPORT_DIALOG_FAILED; only an
  // empty choice answers EXPORT_CANCELLED.
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::unexpected(std::string(kDialogFailed));
  if (!**chosen) return std::unexpected(std::string(kCancelled));
  auto path = local_path_of_choice(***chosen);
  if (!path) return std::unexpected(std::string(kDestinationUnavailable));
  return std::move(*path);
}

}  // namespace

void register_export_commands(shell::CommandRegistry& registry, ExportCommandDeps deps) {
  // Only the file operations have a default, the real system calls. The writers may stay null, so
  // each handler checks them before its first blocking step.
  auto shared = std::make_shared<Shared>(
      Shared{std::move(deps.pool), std::move(deps.writers), std::move(deps.dialogs),
             deps.files ? std::move(deps.files) : std::make_shared<ExportFileOps>()});

  registry.add("export_local_result", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    // Both arguments are dereferenced without a test, so they must have been checked as strings
    // before the handler runs.
    const std::string run_id = *c.args[0].if_string();
    const FormatChoice choice = format_of(*c.args[1].if_string());
    auto state = c.states->get<DesktopState>(shell::state_names::kDesktopState);
    auto coordinator = c.states->get<runs::RunCoordinator>(shell::state_names::kRunCoordinator);
    // Tested before the dialog opens, so the user is not asked for a destination that could never
    // be written.
    if (!state || !coordinator || !shared->writers) return std::unexpected(std::string(kCaptureFailed));

    // A cancelled or failed dialog ends the command here with its own code. For "xlsx" the
    // suggested name is "conciliacao.xlsx".
    LEDGROVE_TRY_ASSIGN(const std::filesystem::path destination,
                        ask_destination(*shared, "conciliacao." + std::string(choice.extension),
                                        extension_filter("Exportação", {choice.extension})));

    // The run is read only once a destination is known, and nothing is created before it is.
    auto snapshot = run_blocking(
        *shared->pool, [state, coordinator, run_id] {
          return results::export_run_result(*state, coordinator->store(), run_id);
        },
        kCaptureFailed);
    // The outer error means the pool step did not finish; the inner one is the read's own code,
    // passed on unchanged.
    if (!snapshot) return std::unexpected(snapshot.error());
    if (!*snapshot) return std::unexpected(snapshot->error());

    auto files = shared->files;
    // The snapshot is moved into the closure, so the writer's thread renders from data it owns.
    // The document built there only has to last for the call.
    auto written = run_writing(
        *shared->writers, FolderWriters::Kind::Export, "export-write",
        [files, destination, format = choice.format, document = std::move(**snapshot)] {
          return export_result_file(*files, destination, format,
                                    engine::ExportDocument{document.manifest, document.entries, document.result});
        },
        kPublicationFailed);
    if (!written) return std::unexpected(written.error());
    if (!*written) return std::unexpected(written->error());
    return json::Value(true);
  });

  registry.add("export_demo_tour", [shared](const shell::CommandContext& c) -> shell::CommandAnswer {
    if (auto refused = shell::check_command_caller(c.window)) return std::unexpected(*refused);
    if (!shared->writers) return std::unexpected(std::string(kPublicationFailed));

    // Unlike the result export, the demo is computed before the dialog, so an engine failure is
    // answered without asking for a destination.
    auto demo = run_blocking(*shared->pool, [] { return results::run_demo_corpus(); }, kDemoEngineFailed);
    if (!demo) return std::unexpected(demo.error());
    if (!*demo) return std::unexpected(std::string(demo->error()));

    LEDGROVE_TRY_ASSIGN(const std::filesystem::path destination,
                        ask_destination(*shared, "conciliacao-demonstracao.csv",
                                        extension_filter("Exportação de demonstração", {"csv"})));

    // The whole CSV is built in memory first, so a rendering error leaves nothing in the chosen
    // folder and the byte count is known in advance.
    auto csv = results::write_demo_result_csv(**demo);
    if (!csv) return std::unexpected(std::string(csv.error()));

    // The reply names the file only, never its folder; a name that is not text is refused before
    // anything is written.
    std::string file_name = destination.filename().native();
    if (!contracts::is_valid_utf8(file_name)) return std::unexpected(std::string(kDestinationUnavailable));
    // Taken before the text is moved into the writer's closure, since the string's size can no
    // longer be relied on after that.
    const std::uint64_t bytes = csv->size();

    auto files = shared->files;
    // The closure owns the text because export_demo_file receives only a view of it, which must
    // stay valid until the last write.
    auto written = run_writing(
        *shared->writers, FolderWriters::Kind::Export, "export-write",
        [files, destination, content = std::move(*csv)] { return export_demo_file(*files, destination, content); },
        kPublicationFailed);
    if (!written) return std::unexpected(written.error());
    if (!*written) return std::unexpected(written->error());

    // Built only after publication succeeded, so a reply with a name and size means the file was
    // published.
    json::OrderedObject answer;
    answer.emplace_back("fileName", json::Value(std::move(file_name)));
    answer.emplace_back("bytes", json::Value::unsigned_integer(bytes));
    return json::Value::ordered_object(std::move(answer));
  });
}

}  // namespace ledgrove::desktop::commands

/*
 * Builds the records, workspaces, workers and services that run tests stand on. Record builders
 * share one root, establishment and account, so their manifests, sources and entries agree, and
 * Workspace stores them in a vault on disk. ScriptedChild plays a worker inside the test process:
 * input lines arriving through write_input pick a script, whose replies go to an output buffer
 * that the reading methods wait on. ScriptedLauncher hands such children out, and FakeServices
 * answers session reads and posts events from the vault. Each of the three guards its state with
 * its own mutex and runs scripts and hooks outside it, since those call back into the same object.
 */
#include "support/run_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ledgrove/contracts/commitments.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_json.hpp"
#include "ledgrove/engine/matching/limits.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/worker/protocol/frames.hpp"

namespace ledgrove::runs::testing {

using contracts::SourceRole;
namespace json = contracts::json;

// The source names and file names here follow the same spelling as entry() and
// prepared_snapshot(), so an entry's origin points at an input the manifest lists. The rule
// version is computed from default matching limits rather than written out, so it follows the
// engine when those defaults change.
contracts::RunManifest manifest(std::string_view run_id) {
  contracts::RunManifest m;
  m.version = 1;
  m.run_id = std::string(run_id);
  m.root = std::string(kRoot);
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    const std::string source(contracts::spelling(role));
    m.input_digests.push_back({source, source + "-file", std::string(64, 'a')});
  }
  m.mapping_version = "sha256:" + std::string(64, 'b');
  m.rule_version = engine::matching_config_fingerprint(engine::MatchingLimits{});
  m.engine_version = "1.0.0";
  return m;
}

// Date, establishment and account are the same for every entry, so role, cents, reference and row
// are what tell two entries apart besides the id.
contracts::Entry entry(std::string id, SourceRole role, std::string cents, std::optional<std::string> reference,
                       std::uint32_t row) {
  contracts::Entry e;
  e.id = std::move(id);
  e.role = role;
  e.root = std::string(kRoot);
  e.establishment = "12ABC34501DE35";
  e.account_id = "acc-1";
  e.date = "2024-03-01";
  e.cents = std::move(cents);
  e.reference = std::move(reference);
  const std::string source(contracts::spelling(role));
  e.origin = contracts::Ref{source, source + "-file", std::nullopt, row};
  return e;
}

std::vector<contracts::Entry> small_entries() {
  return {entry("E1", SourceRole::Erp, "1000", "NF-1", 1), entry("B1", SourceRole::Bank, "1000", "NF-1", 2),
          entry("E2", SourceRole::Erp, "250", "NF-2", 3)};
}

// Entry 42 with 8 reference bytes gets id "E-00042", reference "R00042xx", cents "142" and row 43.
// Amounts differ from entry to entry, and so do references as long as the size leaves room for "R"
// and the digits; a size under 6 cuts digits off.
std::vector<contracts::Entry> many_entries(std::size_t count, std::size_t reference_bytes) {
  std::vector<contracts::Entry> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    // Pads to five digits. The min keeps the subtraction from wrapping below zero once an index
    // has more than five digits, in which case nothing is inserted.
    id.insert(0, 5 - std::min<std::size_t>(5, id.size()), '0');
    std::optional<std::string> reference;
    if (reference_bytes > 0) {
      std::string text = "R" + id;
      text.resize(reference_bytes, 'x');
      reference = std::move(text);
    }
    out.push_back(entry("E-" + id, SourceRole::Erp, std::to_string(100 + i), std::move(reference),
                        static_cast<std::uint32_t>(i + 1)));
  }
  return out;
}

// All four sources are listed whatever roles the entries have, in the same order as the manifest's
// input digests.
vault::RunSnapshot prepared_snapshot(std::string_view run_id, std::vector<contracts::Entry> entries) {
  vault::RunSnapshot snapshot;
  snapshot.manifest = manifest(run_id);
  snapshot.state = vault::StoredRunState::Prepared;
  for (SourceRole role : {SourceRole::Bank, SourceRole::Erp, SourceRole::Sales, SourceRole::Settlement}) {
    vault::SnapshotSource source;
    source.source_id = std::string(contracts::spelling(role));
    source.role = role;
    source.root = std::string(kRoot);
    source.establishment = "12ABC34501DE35";
    source.account_id = "acc-1";
    source.currency = "BRL";
    source.layout_mapping_version = "layout-1";
    snapshot.sources.push_back(source);
  }
  snapshot.entries = std::move(entries);
  return snapshot;
}

// Nothing is allocated: each id is pending with its full amount as residual. Through
// completed_replies() this makes six pages, three for pending ids and three for residuals.
contracts::ReconciliationResult small_result(std::string_view run_id) {
  contracts::ReconciliationResult result;
  result.run_id = std::string(run_id);
  result.pending_ids = {"B1", "E1", "E2"};
  result.residuals = {{"B1", "1000"}, {"E1", "1000"}, {"E2", "250"}};
  return result;
}

// Failures are reported with ADD_FAILURE because the fatal ASSERT macros return from the function
// and cannot be used in a constructor. After a failed open vault_ stays null.
Workspace::Workspace() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-runs-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the folder name can only be taken from pattern
  // after the call.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
  folder_ = pattern;
  vault::WorkspaceKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 + i);
  auto opened = vault::open_vault(folder_, key, {});
  if (!opened) {
    ADD_FAILURE() << "open_vault: " << opened.error().text();
    return;
  }
  vault_ = std::make_shared<vault::Vault>(std::move(*opened));
}

// Gives up this reference to the vault before deleting its files. Others may share the vault, so a
// fixture should declare its Workspace before the objects that hold the vault, which are then
// destroyed first. The error_code overload keeps a failed removal from throwing out of the
// destructor.
Workspace::~Workspace() {
  vault_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// A failed ASSERT returns from this method only; the calling test is marked failed but goes on
// running.
void Workspace::prepare(std::string_view run_id, std::vector<contracts::Entry> entries) {
  auto stored = vault::commit_result_revision(*vault_, std::nullopt, prepared_snapshot(run_id, std::move(entries)));
  ASSERT_TRUE(stored) << stored.error().text();
}

std::string run_id(int n) {
  std::string digits = std::to_string(n);
  // The padding shrinks as the number grows, so the length is constant: 1 gives 23 letters and
  // "1", 12 gives 22 letters and "12".
  return "run-" + std::string(24 - digits.size(), 'A') + digits;
}

// --- scripted worker ------------------------------------------------------------------------

namespace {
// One frame per line. The closing newline is what marks the end of a frame, as it does for the
// input that write_input() splits.
std::string text_of(const json::Value& frame) {
  std::string out;
  json::write_json(out, frame);
  out.push_back('\n');
  return out;
}
}  // namespace

std::string started_line(std::string_view nonce) { return text_of(worker::started_frame(nonce)); }
std::string executing_line(std::string_view nonce) { return text_of(worker::executing_frame(nonce)); }
std::string failed_line(std::string_view nonce, std::string_view code) {
  json::Object frame;
  frame.emplace("code", std::string(code));
  frame.emplace("kind", "failed");
  frame.emplace("nonce", std::string(nonce));
  frame.emplace("version", json::Value::unsigned_integer(1));
  return text_of(json::Value(std::move(frame)));
}

// Each allocation, pending id and residual gets a page of its own, in that order, so a small
// result already exercises paging. Two pending ids and one residual give pages 0, 1 and 2 of 3,
// and the completed frame repeats the 3.
std::vector<std::string> completed_replies(std::string_view nonce, const contracts::ReconciliationResult& result) {
  std::vector<json::Value> pages;
  const auto page = [&](json::Array allocations, json::Array pending, json::Object residuals) {
    json::Object object;
    object.emplace("allocations", json::Value(std::move(allocations)));
    object.emplace("pendingIds", json::Value(std::move(pending)));
    object.emplace("residuals", json::Value(std::move(residuals)));
    pages.emplace_back(std::move(object));
  };
  for (const auto& allocation : result.allocations) page({contracts::allocation_to_value(allocation)}, {}, {});
  for (const auto& id : result.pending_ids) page({}, {json::Value(id)}, {});
  for (const auto& [id, cents] : result.residuals) {
    json::Object residual;
    residual.emplace(id, json::Value(cents));
    page({}, {}, std::move(residual));
  }
  // An empty result still sends one empty page, so the page count is at least 1.
  if (pages.empty()) page({}, {}, {});
  std::vector<std::string> lines = {started_line(nonce), executing_line(nonce)};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Moving a page out leaves the vector's length alone, so pages.size() stays right for later
    // pages and for the completed frame.
    lines.push_back(text_of(worker::result_page_frame(nonce, i, pages.size(), std::move(pages[i]))));
  }
  // If the commitment cannot be computed the test fails here, and the empty text only lets the
  // function finish without reading a missing value.
  auto commitment = contracts::compute_result_commitment(result);
  EXPECT_TRUE(commitment);
  lines.push_back(text_of(worker::completed_frame(nonce, pages.size(), commitment ? *commitment : "", result.revision,
                                                  result.run_id)));
  return lines;
}

// Input may arrive in any pieces: bytes after the last newline stay in input_ until a later write
// completes the line. Replies are played on the writing thread, so they are already in the output
// when this returns. A line without a matching script is recorded and left unanswered.
std::expected<void, std::error_code> ScriptedChild::write_input(std::string_view bytes) {
  std::vector<std::string> complete;
  {
    std::lock_guard lock(mutex_);
    if (script_.fail_writes || exit_) return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    input_.append(bytes);
    for (std::size_t end; (end = input_.find('\n')) != std::string::npos;) {
      complete.push_back(input_.substr(0, end));
      input_.erase(0, end + 1);
    }
  }
  // The lock is taken again for each line and released before play(), because nonce(), emit(),
  // end_output() and exit_with() lock the same non-recursive mutex and would deadlock.
  for (const std::string& line : complete) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      if (nonce_.empty()) {
        // The nonce comes from the first line that carries one and is kept from then on. The
        // searched text is 9 characters long, so with a match at 10 the value starts at 19, and a
        // closing quote at 23 gives a length of 4. The match is on raw text and needs JSON without
        // spaces around the colon.
        const auto at = line.find("\"nonce\":\"");
        if (at != std::string::npos) nonce_ = line.substr(at + 9, line.find('"', at + 9) - at - 9);
      }
    }
    if (line.find("\"kind\":\"execute\"") != std::string::npos && script_.on_execute) {
      play(script_.on_execute, script_.end_after_execute, script_.exit_after_execute);
    } else if (line.find("\"kind\":\"cancel\"") != std::string::npos && script_.on_cancel) {
      play(script_.on_cancel, script_.end_after_cancel, script_.exit_after_cancel);
    }
  }
  return {};
}

// Replies go out before the output ends and the exit is recorded. With `end` false and an exit
// code given the output ends all the same, because exit_with() does that too; with `end` true and
// no code the child stays running with its output closed.
void ScriptedChild::play(const WorkerScript::Lines& lines, bool end, std::optional<int> exit) {
  for (const std::string& line : lines(nonce())) emit(line);
  if (end) end_output();
  if (exit) exit_with(*exit);
}

void ScriptedChild::close_input() noexcept {}

// Blocks without a deadline until there is something to read or the output has ended. Bytes left
// at the end are still delivered first, so for a non-empty buffer 0 means ended and drained.
std::expected<std::size_t, std::error_code> ScriptedChild::read_output(std::span<char> buffer) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !output_.empty() || output_ended_; });
  const std::size_t n = std::min(buffer.size(), output_.size());
  std::copy_n(output_.data(), n, buffer.data());
  output_.erase(0, n);
  return n;
}

// Takes nothing from the output. True also when the output has ended, so that the caller goes on
// to read the end; false means the deadline passed first.
std::expected<bool, std::error_code> ScriptedChild::wait_output(platform::ChildClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return !output_.empty() || output_ended_; });
}

// Does not wake a blocked read_output(); only emit(), end_output(), exit_with() and terminate()
// do.
void ScriptedChild::close_output() noexcept {}

std::expected<std::optional<platform::ChildExit>, std::error_code> ScriptedChild::try_wait() {
  std::lock_guard lock(mutex_);
  return exit_;
}

// Reaching the deadline is not an error: the answer is then an empty optional, as from try_wait().
std::expected<std::optional<platform::ChildExit>, std::error_code> ScriptedChild::wait_until(
    platform::ChildClock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return exit_.has_value(); });
  return exit_;
}

// Every call is counted, including those that change nothing because the script ignores them or
// the child is already gone. An exit recorded earlier is kept.
std::expected<void, std::error_code> ScriptedChild::terminate() {
  std::lock_guard lock(mutex_);
  terminations_ += 1;
  if (script_.ignore_terminate || exit_) return {};
  exit_ = platform::ChildExit{false, 0, 9};
  output_ended_ = true;
  changed_.notify_all();
  return {};
}

void ScriptedChild::emit(std::string_view text) {
  std::lock_guard lock(mutex_);
  output_.append(text);
  changed_.notify_all();
}

void ScriptedChild::end_output() {
  std::lock_guard lock(mutex_);
  output_ended_ = true;
  changed_.notify_all();
}

void ScriptedChild::exit_with(int code) {
  std::lock_guard lock(mutex_);
  // The first exit wins, so a scripted exit after a terminate() does not replace its record.
  if (!exit_) exit_ = platform::ChildExit{true, code, 0};
  output_ended_ = true;
  changed_.notify_all();
}

std::vector<std::string> ScriptedChild::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string ScriptedChild::nonce() {
  std::lock_guard lock(mutex_);
  return nonce_;
}

int ScriptedChild::terminations() {
  std::lock_guard lock(mutex_);
  return terminations_;
}

bool ScriptedChild::gone() {
  std::lock_guard lock(mutex_);
  return exit_.has_value();
}

// Queued scripts are used up one per launch; after that the launcher's own script is copied for
// each child, so it never runs out. The command is stored before the refusal, so a test can look
// at it either way, while a refused launch adds no child and is not counted by launches().
std::expected<std::shared_ptr<platform::Child>, std::error_code> ScriptedLauncher::launch(
    const platform::ChildCommand& command) {
  std::lock_guard lock(mutex_);
  last_command = command;
  if (refuse) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::shared_ptr<ScriptedChild> child;
  if (queued_.empty()) {
    child = std::make_shared<ScriptedChild>(script_);
  } else {
    child = std::make_shared<ScriptedChild>(std::move(queued_.front()));
    queued_.pop_front();
  }
  children_.push_back(child);
  return std::shared_ptr<platform::Child>(child);
}

void ScriptedLauncher::push_script(WorkerScript script) {
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(script));
}

std::shared_ptr<ScriptedChild> ScriptedLauncher::last() {
  std::lock_guard lock(mutex_);
  return children_.empty() ? nullptr : children_.back();
}

int ScriptedLauncher::launches() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(children_.size());
}

// --- services ---------------------------------------------------------------------------------

std::expected<SessionView, std::string> FakeServices::current_session() {
  // The step is copied out and run without the lock, so it may call sign_out() or other methods
  // here. The shared pointer keeps it alive if it is replaced while running. The session is read
  // afterwards, so this very read sees what the step changed.
  std::shared_ptr<const std::function<void()>> step;
  {
    std::lock_guard lock(mutex_);
    step = session_step_;
  }
  if (step && *step) (*step)();
  std::lock_guard lock(mutex_);
  if (!session_) return std::unexpected("SESSION_REQUIRED");
  return *session_;
}

std::expected<std::string, std::string> FakeServices::local_read_root() {
  std::lock_guard lock(mutex_);
  if (!local_read_root_) return std::unexpected("LOCAL_READ_IDENTITY_REQUIRED");
  return *local_read_root_;
}

void FakeServices::set_local_read_root(std::optional<std::string> root) {
  std::lock_guard lock(mutex_);
  local_read_root_ = std::move(root);
}

// Goes through current_session(), so it runs the session step too. The client keeps the session of
// this moment, which post_run_event() later compares with the current one.
std::expected<std::shared_ptr<const ServiceClient>, std::string> FakeServices::control_client() {
  auto session = current_session();
  if (!session) return std::unexpected(session.error());
  return std::make_shared<const ServiceClient>(*session);
}

// Sends at most one event per call, the next unacknowledged one. True means it was acknowledged or
// none was left; false means the service is down, the session is gone or differs from the
// client's, or the vault failed.
bool FakeServices::post_run_event(const ServiceClient& client, const RunContext& context) {
  std::shared_ptr<const std::function<void()>> step;
  {
    std::lock_guard lock(mutex_);
    step = post_step_;
  }
  if (step && *step) (*step)();
  {
    // Checked after the step, so a sign-out or outage that happens during the wait makes this post
    // fail with nothing recorded.
    std::lock_guard lock(mutex_);
    if (service_down_ || !session_ || !(client.session() == *session_)) return false;
  }
  auto next = vault::next_unacknowledged_control_event(*vault_, context.run_id,
                                                       static_cast<std::int64_t>(context.generation));
  if (!next) return false;
  if (!*next) return true;
  {
    // Recorded before the acknowledgement, so posts() also shows an event whose acknowledgement
    // then failed.
    std::lock_guard lock(mutex_);
    posts_.push_back({context.run_id, (*next)->generation, (*next)->sequence});
  }
  return vault::acknowledge_control_event(*vault_, context.run_id, static_cast<std::int64_t>((*next)->generation),
                                          static_cast<std::int64_t>((*next)->sequence))
      .has_value();
}

void FakeServices::release_run_inputs(std::string_view run_id) {
  std::shared_ptr<const std::function<void(std::string_view)>> step;
  {
    std::lock_guard lock(mutex_);
    released_.emplace_back(run_id);
    step = release_step_;
  }
  if (step && *step) (*step)(run_id);
}

void FakeServices::on_release(std::function<void(std::string_view run_id)> step) {
  std::lock_guard lock(mutex_);
  release_step_ = std::make_shared<const std::function<void(std::string_view)>>(std::move(step));
}

// The arguments come identity first, but SessionView takes the root first. The local-read root is
// separate and changes neither here nor in sign_out().
void FakeServices::sign_in(std::string identity, std::string root) {
  std::lock_guard lock(mutex_);
  session_ = SessionView{std::move(root), std::move(identity)};
}

void FakeServices::sign_out() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

// Replaces the earlier step; a post that has already picked that one up still runs it. An empty
// function turns the step off.
void FakeServices::on_post(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  post_step_ = std::make_shared<const std::function<void()>>(std::move(step));
}

void FakeServices::on_session_read(std::function<void()> step) {
  std::lock_guard lock(mutex_);
  session_step_ = std::make_shared<const std::function<void()>>(std::move(step));
}

void FakeServices::set_service_down(bool down) {
  std::lock_guard lock(mutex_);
  service_down_ = down;
}

std::vector<FakeServices::Post> FakeServices::posts() {
  std::lock_guard lock(mutex_);
  return posts_;
}

std::vector<std::string> FakeServices::released() {
  std::lock_guard lock(mutex_);
  return released_;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a limit of zero still tests once.
  return done();
}

}  // namespace ledgrove::runs::testing

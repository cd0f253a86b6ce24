/*
 * Gives the desktop state tests their raw material: a DesktopState over a scripted store and a
 * clock they can move, sessions and sign-ins for it, server handles, and temporary folders and
 * files. DesktopStateTestAccess goes straight to the private guarded parts, to break one or to set
 * a token, while sign_in takes the state's own calls.
 */
#include "support/state_fixtures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ledgrove::desktop {
namespace {

// The throw leaves the block while `access` is still held, so the lock is given up during
// unwinding, just as when a real holder fails. The catch ends the exception here, and the caller
// carries on with the part left in that condition.
template <class T>
void poison_guarded(Guarded<T>& part) {
  try {
    auto access = part.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

void DesktopStateTestAccess::poison(DesktopState& state, Part part) {
  switch (part) {
    case Part::Gate: return poison_guarded(state.gate_);
    case Part::SignInEpoch: return poison_guarded(state.sign_in_epoch_);
    case Part::LoginInProgress: return poison_guarded(state.login_in_progress_);
    case Part::Session: return poison_guarded(state.session_);
    case Part::SessionToken: return poison_guarded(state.session_token_);
    case Part::IdentityBlocked: return poison_guarded(state.identity_blocked_);
    case Part::Identity: return poison_guarded(state.identity_);
    case Part::LocalApi: return poison_guarded(state.local_api_);
    case Part::Inputs: return poison_guarded(state.inputs_);
    case Part::BackupSource: return poison_guarded(state.backup_source_handle_);
    case Part::BackupDestination: return poison_guarded(state.backup_destination_handle_);
    case Part::RestoreDestination: return poison_guarded(state.restore_destination_handle_);
    case Part::PreflightCache: return poison_guarded(state.preflight_cache_);
    case Part::RunInputs: return poison_guarded(state.run_inputs_);
    case Part::Hook: return poison_guarded(state.prepare_cache_hook_);
    // This part and the token records sit behind pointers, so both must be set before they are
    // poisoned.
    case Part::ExportDestinations: return poison_guarded(*state.export_destinations_);
    case Part::ApiTokens: return poison_guarded(state.api_tokens_->records());
  }
}

void DesktopStateTestAccess::set_token(DesktopState& state, std::optional<std::string> token) {
  auto stored = state.session_token_.lock();
  // When the lock gives no access, the token stays as it was and the caller is not told.
  if (!stored) return;
  if (token) {
    **stored = BearerToken(*token);
  } else {
    (*stored)->reset();
  }
}

bool DesktopStateTestAccess::has_token(DesktopState& state) {
  auto stored = state.session_token_.lock();
  // False means either no token or no access to the part.
  return stored && (*stored)->has_value();
}

}  // namespace ledgrove::desktop

namespace ledgrove::desktop::fixtures {

TestState::TestState() {
  auto store = std::make_unique<ScriptedSecretStore>();
  // Taken before the move below empties `store`; it stays usable only as long as the state that
  // ends up owning the store.
  secrets = store.get();
  DesktopStateOptions options;
  options.secrets = std::move(store);
  // The lambda holds its own share of the same Instant, so a test that assigns to `*clock` changes
  // what the state reads next.
  options.clock = [clock = clock] { return *clock; };
  state = std::make_unique<DesktopState>(std::move(options));
}

DesktopSession session_of(std::string user, std::string root, std::uint32_t generation) {
  return DesktopSession{
      .user_id = std::move(user),
      .root = std::move(root),
      .installation_id = "123e4567-e89b-12d3-a456-426614174000",
      .expires_at = kNow + std::chrono::hours(1),
      .generation = generation,
      .role = wire::AccountRole::Owner,
  };
}

StateResult<void> sign_in(DesktopState& state, const DesktopSession& record, const std::string& token) {
  // The attempt is a local, so it is held until store_session has returned.
  auto attempt = state.login_in_progress_flag();
  if (!attempt) return std::unexpected(attempt.error());
  return state.store_session(*attempt, record, BearerToken(token));
}

LocalApiServerHandle server_on(std::uint16_t port, std::shared_ptr<std::atomic<bool>>& stopped) {
  stopped = std::make_shared<std::atomic<bool>>(false);
  return LocalApiServerHandle(port, stopped);
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the six X characters, so it needs a writable string, and
  // `pattern` then holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "ledgrove-state-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string chunk(64 * 1024, 'x');
  while (size > 0) {
    // The last piece is whatever remains: 100000 bytes go out as 65536 and then 34464. A size of 0
    // leaves an empty file.
    const std::size_t n = std::min(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace ledgrove::desktop::fixtures

#pragma once
// A desktop state over the scripted secret store with a clock the test moves, sample sessions,
// and a way to poison one part the way a throwing holder would.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ledgrove/desktop/state/desktop_state.hpp"

namespace ledgrove::desktop {

enum class Part {
  Gate, SignInEpoch, LoginInProgress, Session, SessionToken, IdentityBlocked, Identity, LocalApi,
  Inputs, BackupSource, BackupDestination, RestoreDestination, PreflightCache, RunInputs, Hook,
  ExportDestinations, ApiTokens,
};

// Friend of DesktopState: reaches a part only to poison it.
struct DesktopStateTestAccess {
  static void poison(DesktopState& state, Part part);
  // Puts a token (none: no token) in memory beside whatever session is there.
  static void set_token(DesktopState& state, std::optional<std::string> token);
  static bool has_token(DesktopState& state);
};

}  // namespace ledgrove::desktop

namespace ledgrove::desktop::fixtures {

// 2027-01-01T00:00:00Z.
inline const Instant kNow = Instant{std::chrono::seconds(1798761600)};
inline const std::string kTokenA(43, 'A');
inline const std::string kTokenB(43, 'b');

struct TestState {
  TestState();
  ScriptedSecretStore* secrets = nullptr;  // owned by `state`
  std::shared_ptr<Instant> clock = std::make_shared<Instant>(kNow);
  std::unique_ptr<DesktopState> state;
};

// A valid session one hour from kNow.
[[nodiscard]] DesktopSession session_of(std::string user, std::string root = "ABCD1234", std::uint32_t generation = 1);

// store_session through a fresh sign-in attempt; the attempt is released.
[[nodiscard]] StateResult<void> sign_in(DesktopState& state, const DesktopSession& record, const std::string& token);

// A server handle whose stop is visible through the flag.
[[nodiscard]] LocalApiServerHandle server_on(std::uint16_t port, std::shared_ptr<std::atomic<bool>>& stopped);

// A temporary folder removed with the value.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `size` bytes (all "x") to the file.
void write_file(const std::filesystem::path& path, std::size_t size);

}  // namespace ledgrove::desktop::fixtures

#pragma once
// The coordinator's services in the desktop program: the signed-in session and the local-read
// identity of the one DesktopState, and run-event delivery to the control service through the
// account library, over the workspace the coordinator works on.

#include <memory>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/desktop_state_port.hpp"
#include "ledgrove/account/run_events.hpp"
#include "ledgrove/desktop/state/desktop_state.hpp"
#include "ledgrove/runs/services.hpp"
#include "ledgrove/vault/vault.hpp"

namespace ledgrove::runs {

// A control client of the account library, bound to the session it was built for.
class AccountServiceClient final : public ServiceClient {
 public:
  AccountServiceClient(SessionView session, std::shared_ptr<const desktop::account::ControlClient> client)
      : ServiceClient(std::move(session)), client_(std::move(client)) {}
  [[nodiscard]] const desktop::account::ControlClient& control() const noexcept { return *client_; }

 private:
  std::shared_ptr<const desktop::account::ControlClient> client_;
};

class AccountRunServices final : public RunServices {
 public:
  // `config` is where the service calls go (a release build passes the default); `clock` paces the
  // delivery's retries.
  AccountRunServices(std::shared_ptr<desktop::DesktopState> state, std::shared_ptr<vault::Vault> store,
                     desktop::account::ServiceConfig config = {},
                     desktop::account::Clock& clock = desktop::account::system_clock());

  std::expected<SessionView, std::string> current_session() override;
  std::expected<std::string, std::string> local_read_root() override;
  std::expected<std::shared_ptr<const ServiceClient>, std::string> control_client() override;
  bool post_run_event(const ServiceClient& client, const RunContext& context) override;
  void release_run_inputs(std::string_view run_id) override;

 private:
  desktop::account::DesktopStateAccount sessions_;
  std::shared_ptr<vault::Vault> store_;
  desktop::account::VaultRunEventStore run_events_;
  desktop::account::RunEventOutbox outbox_;
  desktop::account::ServiceConfig config_;
  desktop::account::Clock& clock_;
};

}  // namespace ledgrove::runs

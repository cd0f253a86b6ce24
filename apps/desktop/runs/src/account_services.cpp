/*
 * Connects run coordination to the desktop's session state and the control service. Session and
 * root lookups ask the desktop state anew on each call and turn its error codes into text. A
 * control client is built together with a view of the session it belongs to, and posting a run
 * event later takes that client back and sends through the outbox over the vault store.
 */
#include "ledgrove/runs/account_services.hpp"

#include "ledgrove/contracts/sha256.hpp"
#include "ledgrove/runs/coordinator.hpp"

namespace ledgrove::runs {
namespace {

namespace account = desktop::account;

// Changes with every new sign-in and never carries the token itself.
SessionView view_of(const desktop::SessionSnapshot& snapshot) {
  // The zero bytes keep neighbouring fields apart: without them generation 1 with token "2x" and
  // generation 12 with token "x" would both end in "12x" and could hash alike.
  std::string material = snapshot.record.user_id;
  material.push_back('\0');
  material += snapshot.session.installation_id;
  material.push_back('\0');
  material += std::to_string(snapshot.session.generation);
  material.push_back('\0');
  material += snapshot.session.token.text();
  SessionView view{snapshot.session.root, contracts::sha256_hex(material)};
  // The buffer holds the token in plain text, so it is wiped once the digest is taken; wiping
  // earlier would change the identity.
  account::wipe(material);
  return view;
}

}  // namespace

// The store must not be null, since it is dereferenced here. Members initialize in their declared
// order, so the store has to be declared before the run events, and those before the outbox.
AccountRunServices::AccountRunServices(std::shared_ptr<desktop::DesktopState> state,
                                       std::shared_ptr<vault::Vault> store, account::ServiceConfig config,
                                       account::Clock& clock)
    : sessions_(std::move(state)),
      store_(std::move(store)),
      run_events_(*store_),
      outbox_(run_events_),
      config_(std::move(config)),
      clock_(clock) {}

std::expected<SessionView, std::string> AccountRunServices::current_session() {
  auto snapshot = sessions_.state()->session_snapshot();
  if (!snapshot) return std::unexpected(std::string(desktop::to_text(snapshot.error())));
  return view_of(*snapshot);
}

std::expected<std::string, std::string> AccountRunServices::local_read_root() {
  auto identity = sessions_.state()->local_read_identity();
  if (!identity) return std::unexpected(std::string(desktop::to_text(identity.error())));
  return identity->root;
}

std::expected<std::shared_ptr<const ServiceClient>, std::string> AccountRunServices::control_client() {
  // This one snapshot feeds both the client and its view, so a sign-in change midway cannot pair a
  // client with another session's identity.
  auto snapshot = sessions_.state()->session_snapshot();
  if (!snapshot) return std::unexpected(std::string(desktop::to_text(snapshot.error())));
  auto origin = account::service_origin(config_);
  if (!origin) return std::unexpected(std::string(account::to_text(origin.error())));
  auto client = account::new_control_client(*origin, account::account_session(snapshot->session), config_);
  if (!client) return std::unexpected(std::string(account::to_text(client.error())));
  return std::make_shared<const AccountServiceClient>(view_of(*snapshot), std::move(*client));
}

bool AccountRunServices::post_run_event(const ServiceClient& client, const RunContext& context) {
  // A client of another type yields false before anything is posted.
  const auto* bound = dynamic_cast<const AccountServiceClient*>(&client);
  if (bound == nullptr) return false;
  // The installation comes from the client's own session; run, root and generation come from the
  // run's context.
  const account::RunEventContext delivery{context.run_id, context.root, bound->control().session.installation_id,
                                          context.generation};
  return account::post_run_event(outbox_, sessions_, bound->control(), delivery, clock_) ==
         account::DeliveryOutcome::Delivered;
}

void AccountRunServices::release_run_inputs(std::string_view run_id) {
  (void)sessions_.state()->release_run_inputs(run_id);
}

}  // namespace ledgrove::runs

#pragma once
// What the run coordinator needs of the desktop state and the control service, as one small
// interface: the desktop program plugs in its state and the account's run-event delivery
// (AccountRunServices, account_services.hpp), tests a scripted one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ledgrove::runs {

struct RunContext;

// Who is signed in, as far as the coordinator compares it: the company root and an identity text
// that changes with every new sign-in (user, installation, generation and token together).
struct SessionView {
  std::string root;
  std::string identity;
  friend bool operator==(const SessionView&, const SessionView&) = default;
};

// A control-service client bound to the session it was built for.
class ServiceClient {
 public:
  explicit ServiceClient(SessionView session) : session_(std::move(session)) {}
  virtual ~ServiceClient() = default;
  [[nodiscard]] const SessionView& session() const noexcept { return session_; }

 private:
  SessionView session_;
};

class RunServices {
 public:
  virtual ~RunServices() = default;
  // The signed-in session, or its code ("SESSION_REQUIRED", "SESSION_UNAVAILABLE").
  [[nodiscard]] virtual std::expected<SessionView, std::string> current_session() = 0;
  // The local-read identity's company root, or "LOCAL_READ_IDENTITY_REQUIRED" /
  // "LOCAL_READ_IDENTITY_UNAVAILABLE".
  [[nodiscard]] virtual std::expected<std::string, std::string> local_read_root() = 0;
  // A client for the signed-in session, or the first failing code ("SESSION_REQUIRED",
  // "SESSION_UNAVAILABLE", "ACCOUNT_ORIGIN_INVALID", "CONTROL_CLIENT_INVALID").
  [[nodiscard]] virtual std::expected<std::shared_ptr<const ServiceClient>, std::string> control_client() = 0;
  // Posts the run's lowest unacknowledged event of the context's generation and records its
  // acknowledgement; true also when nothing was open. Any failure is false.
  [[nodiscard]] virtual bool post_run_event(const ServiceClient& client, const RunContext& context) = 0;
  // Gives up the input handles bound to the run; failures are ignored.
  virtual void release_run_inputs(std::string_view run_id) = 0;
};

}  // namespace ledgrove::runs

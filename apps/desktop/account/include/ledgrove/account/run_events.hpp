#pragma once
// Delivery of a run's oldest unacknowledged run event to the control service, with bounded
// retries, and the recording of its acknowledgement in the store.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "ledgrove/account/clock.hpp"
#include "ledgrove/account/control_client.hpp"
#include "ledgrove/account/session_port.hpp"
#include "ledgrove/contracts/records.hpp"
#include "ledgrove/vault/store.hpp"

namespace ledgrove::vault {
class Vault;
}

namespace ledgrove::desktop::account {

inline constexpr std::uint8_t kRunEventAttempts = 3;

// The store operations a delivery needs; the workspace store implements them (VaultRunEventStore),
// tests may give their own. Any failure is nothing / false.
class RunEventStore {
 public:
  struct RunIdentity {
    std::string run_id;
    std::string root;
  };
  virtual ~RunEventStore() = default;
  [[nodiscard]] virtual std::optional<RunIdentity> load_run(std::string_view run_id) = 0;
  // Outer nothing: a store error; inner nothing: no open event of the generation.
  [[nodiscard]] virtual std::optional<std::optional<vault::ControlEvent>> next_unacknowledged(
      std::string_view run_id, std::uint64_t generation) = 0;
  [[nodiscard]] virtual bool acknowledge(std::string_view run_id, std::uint64_t generation, std::uint64_t sequence) = 0;
};

// The workspace store's public control-journal operations behind RunEventStore.
class VaultRunEventStore final : public RunEventStore {
 public:
  explicit VaultRunEventStore(vault::Vault& vault) : vault_(vault) {}
  std::optional<RunIdentity> load_run(std::string_view run_id) override;
  std::optional<std::optional<vault::ControlEvent>> next_unacknowledged(std::string_view run_id,
                                                                        std::uint64_t generation) override;
  bool acknowledge(std::string_view run_id, std::uint64_t generation, std::uint64_t sequence) override;

 private:
  vault::Vault& vault_;
};

// The run coordinator's outbox: the store and the set of runs whose events are being delivered.
struct RunEventOutbox {
  explicit RunEventOutbox(RunEventStore& run_store) : store(run_store) {}
  RunEventStore& store;
  std::mutex in_flight_mutex;
  std::set<std::string, std::less<>> in_flight;
};

// What the delivery needs of the run.
struct RunEventContext {
  std::string run_id;
  std::string root;
  std::string installation_id;
  std::uint64_t generation = 0;
};

enum class DeliveryOutcome : std::uint8_t { Delivered = 0, Failed = 1 };

// Delivers at most one event: Delivered when nothing was open for the generation or the oldest
// open one was acknowledged and recorded; Failed otherwise, with nothing recorded. A 401 or 403
// clears the session when it is still the client's.
[[nodiscard]] DeliveryOutcome post_run_event(RunEventOutbox& outbox, SessionSource& state, const ControlClient& client,
                                             const RunEventContext& context, Clock& clock = system_clock());

}  // namespace ledgrove::desktop::account

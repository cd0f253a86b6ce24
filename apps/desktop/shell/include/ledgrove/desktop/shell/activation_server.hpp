#pragma once
// The activation endpoint of the running instance: a Unix socket that answers one "activate\n"
// per connection with "ok\n" when the callback accepted it. Each connection is served on its
// own; a peer of another user, a request that differs, comes short or takes longer than 2 s is
// closed without a reply.

#include <chrono>
#include <filesystem>
#include <functional>

namespace ledgrove::desktop::shell {

struct ActivationTiming {
  std::chrono::milliseconds first_deadline{5'000};  // to bind the socket at all
  std::chrono::milliseconds bind_retry{250};
  std::chrono::milliseconds read_limit{2'000};
  std::chrono::milliseconds accept_pause{100};
};

// Binds the socket and serves it forever on the calling thread. Returns false (after writing
// "error: INSTANCE_ENDPOINT_UNAVAILABLE") only when the socket cannot be bound in time. A socket
// file left by an ended instance (nobody listening) is removed and bound again; the caller holds
// the instance lock, so nobody else of ours can be serving it.
bool serve_activation_socket(const std::filesystem::path& socket, std::function<bool()> callback,
                             const ActivationTiming& timing = {});

}  // namespace ledgrove::desktop::shell

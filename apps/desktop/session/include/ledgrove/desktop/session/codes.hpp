#pragma once
// The codes the import session answers with. Its own codes sit in SessionCode; the codes of the
// desktop state it passes on unchanged (SESSION_REQUIRED, PREFLIGHT_CACHE_UNAVAILABLE, ...) keep
// their StateCode. SessionError holds either and gives the one text the caller hands on.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "ledgrove/desktop/state/codes.hpp"

namespace ledgrove::desktop::session {

enum class SessionCode : std::uint8_t {
  InvalidMappingRequest = 0,
  UnsupportedFormat = 1,
  PreflightFailed = 2,
  ImportParserPanic = 3,
  SourcesNotReady = 4,
  FlowIncomplete = 5,
  InvalidBankWindow = 6,
  RunInputLimit = 7,
};

inline constexpr std::size_t kSessionCodeCount = 8;

// "INVALID_MAPPING_REQUEST", "UNSUPPORTED_FORMAT", ...
[[nodiscard]] std::string_view to_text(SessionCode code) noexcept;
[[nodiscard]] std::optional<SessionCode> session_code_from_text(std::string_view text) noexcept;

class SessionError {
 public:
  SessionError(SessionCode code) noexcept : code_(code) {}  // NOLINT: codes convert implicitly
  SessionError(StateCode code) noexcept : code_(code) {}    // NOLINT

  [[nodiscard]] std::string_view text() const noexcept {
    return std::visit([](auto code) { return to_text(code); }, code_);
  }
  [[nodiscard]] const std::variant<SessionCode, StateCode>& code() const noexcept { return code_; }

  friend bool operator==(const SessionError&, const SessionError&) = default;
  friend bool operator==(const SessionError& a, SessionCode b) noexcept { return a.code_ == decltype(a.code_)(b); }
  friend bool operator==(const SessionError& a, StateCode b) noexcept { return a.code_ == decltype(a.code_)(b); }

 private:
  std::variant<SessionCode, StateCode> code_;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

}  // namespace ledgrove::desktop::session

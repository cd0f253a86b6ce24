#include "ledgrove/contracts/run_events.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/contracts/record_read.hpp"
#include "ledgrove/contracts/rules.hpp"

namespace ledgrove::contracts {
namespace {

constexpr std::array<std::string_view, 5> kRunEventMembers = {"version", "generation", "sequence", "kind",
                                                               "resultCommitment"};
constexpr std::array<std::string_view, 2> kAcknowledgementMembers = {"version", "acknowledgedSequence"};

// The four event checks, first failure wins; shared by the check and the encoder.
Status check_event_values(const RunEvent& event) {
  if (event.version != 1 || event.generation == 0) return std::unexpected(ContractError::InvalidContract);
  if (event.generation > kMaxSafeInteger || event.sequence > kMaxSafeInteger) {
    return std::unexpected(ContractError::OutOfRange);
  }
  const bool completed = event.kind == RunEventKind::Completed;
  if (event.result_commitment.has_value() != completed) return std::unexpected(ContractError::InvalidContract);
  if (event.result_commitment && !is_sha256_hex(*event.result_commitment)) {
    return std::unexpected(ContractError::InvalidContract);
  }
  return {};
}

// A non-empty object, or INVALID_CONTRACT.
Result<const json::Object*> non_empty_object(const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr || object->empty()) return std::unexpected(ContractError::InvalidContract);
  return object;
}

// An integer member is judged by the safe-integer rule before member names are looked at, so a
// bad number wins over an unknown member. A missing member or one of another kind gives nullopt
// and is left to the later steps.
Result<std::optional<std::uint64_t>> judge_number_member(const json::Object& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->second.is_number()) return std::nullopt;
  LEDGROVE_TRY_ASSIGN(auto integer, read_safe_integer(it->second));
  return integer;
}

template <std::size_t N>
Status check_member_names(const json::Object& object, const std::array<std::string_view, N>& names) {
  for (const auto& [name, member] : object) {
    bool known = false;
    for (std::string_view candidate : names) known = known || name == candidate;
    if (!known) return std::unexpected(ContractError::UnknownField);
  }
  for (std::string_view name : names) {
    if (!object.contains(name)) return std::unexpected(ContractError::InvalidContract);
  }
  return {};
}

// Wire texts are small; anything longer is refused before a byte of it is parsed.
Result<json::Value> read_wire_text(std::string_view text) {
  if (text.size() > kMaxRunEventTextBytes) return std::unexpected(ContractError::OutOfRange);
  // The ordinary reader: a repeated member keeps its last value, as the service's texts are read.
  auto value = json::read_json(text);
  if (!value) return std::unexpected(ContractError::InvalidContract);
  return std::move(*value);
}

}  // namespace

Result<RunEvent> check_run_event(RunEvent&& event) {
  LEDGROVE_TRY(check_event_values(event));
  return std::move(event);
}

Result<std::string> encode_run_event(const RunEvent& event) {
  LEDGROVE_TRY(check_event_values(event));
  return json::write_canonical_json(run_event_to_value(event));
}

Result<RunEvent> parse_run_event(std::string_view text) {
  LEDGROVE_TRY_ASSIGN(auto value, read_wire_text(text));
  return run_event_from_value(std::move(value));
}

Result<RunEventAcknowledgement> parse_run_event_acknowledgement(std::string_view text) {
  LEDGROVE_TRY_ASSIGN(auto value, read_wire_text(text));
  return acknowledgement_from_value(std::move(value));
}

json::Value run_event_to_value(const RunEvent& event) {
  json::Value value{json::Object{}};
  value.put("version", json::Value::unsigned_integer(event.version));
  value.put("generation", json::Value::unsigned_integer(event.generation));
  value.put("sequence", json::Value::unsigned_integer(event.sequence));
  value.put("kind", json::Value(spelling(event.kind)));
  value.put("resultCommitment", event.result_commitment ? json::Value(*event.result_commitment) : json::Value());
  return value;
}

Result<RunEvent> run_event_from_value(json::Value&& value) {
  LEDGROVE_TRY_ASSIGN(auto object, non_empty_object(value));
  LEDGROVE_TRY_ASSIGN(auto generation, judge_number_member(*object, "generation"));
  if (generation.has_value() && *generation == 0) return std::unexpected(ContractError::InvalidContract);
  LEDGROVE_TRY(judge_number_member(*object, "sequence"));
  LEDGROVE_TRY(check_member_names(*object, kRunEventMembers));
  // The names are settled; only member values (kind, enumeration spelling, version bound) can
  // still fail, and every such failure is the same code.
  auto event = read_run_event(std::move(value));
  if (!event) return std::unexpected(ContractError::InvalidContract);
  return check_run_event(std::move(*event));
}

Result<RunEventAcknowledgement> acknowledgement_from_value(json::Value&& value) {
  LEDGROVE_TRY_ASSIGN(auto object, non_empty_object(value));
  LEDGROVE_TRY(judge_number_member(*object, "acknowledgedSequence"));
  LEDGROVE_TRY(check_member_names(*object, kAcknowledgementMembers));
  auto acknowledgement = read_run_event_acknowledgement(std::move(value));
  if (!acknowledgement) return std::unexpected(ContractError::InvalidContract);
  if (acknowledgement->version != 1) return std::unexpected(ContractError::InvalidContract);
  return std::move(*acknowledgement);
}

// The safe-integer rule with its code carried as the failure's description.
ReadResult<std::uint64_t> read_event_integer(const json::Value& value) {
  auto integer = read_safe_integer(value);
  if (!integer) return std::unexpected(ReaderFailure{std::string(to_text(integer.error()))});
  return *integer;
}

}  // namespace ledgrove::contracts

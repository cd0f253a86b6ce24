#pragma once
// A source mapping request: how one registered input file is to be read (role, source, columns,
// sheet, encoding, separator, formats, a confirmed bank identity, how the layout is found).
//
// The reader checks shape only: member names, JSON kinds, presence. Every text is taken as it is,
// empty texts included; the import session gives the members their meaning and checks them.
// Requests arrive as already-parsed JSON values (elements of a `mappings` list).

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ledgrove/contracts/json.hpp"
#include "ledgrove/desktop/wire/codes.hpp"
#include "ledgrove/desktop/wire/record_reader.hpp"

namespace ledgrove::desktop::wire {

struct BankIdentityRequest {
  std::string bank_id;
  std::string branch_id;
  std::string account_id;
  friend bool operator==(const BankIdentityRequest&, const BankIdentityRequest&) = default;
};

// How the layout of a file is found: a mode text ("default", "rediscover", or anything else for
// the import session to refuse), or a layout fingerprint the user confirmed.
struct MappingSourceMode {
  std::string text;
  friend bool operator==(const MappingSourceMode&, const MappingSourceMode&) = default;
};
struct MappingSourceConfirmed {
  std::string confirmed_fingerprint;
  friend bool operator==(const MappingSourceConfirmed&, const MappingSourceConfirmed&) = default;
};
using MappingSourceInput = std::variant<MappingSourceMode, MappingSourceConfirmed>;

struct SourceMappingRequest {
  std::string handle_id;
  std::string role;
  std::string source_id;
  std::string establishment;
  std::string account_id;
  std::optional<std::string> date_column;
  std::optional<std::string> money_column;
  std::optional<std::string> reference_column;
  std::optional<std::string> sheet;
  std::optional<std::string> encoding;
  std::optional<std::string> separator;
  std::optional<std::string> date_format;
  std::optional<std::string> money_format;
  std::optional<std::string> fee_column;
  std::optional<std::string> description_column;
  std::optional<BankIdentityRequest> bank;
  std::optional<MappingSourceInput> mapping_source;
  friend bool operator==(const SourceMappingRequest&, const SourceMappingRequest&) = default;
};

// The bank account identity found in a source file; never read from JSON.
struct DetectedBankIdentity {
  std::optional<std::string> bank_id;
  std::optional<std::string> branch_id;
  std::optional<std::string> account_id;
  friend bool operator==(const DetectedBankIdentity&, const DetectedBankIdentity&) = default;
};

// One request from an object (the 17 keys, any order; optional members absent or null) or an
// array of exactly 17 values in declaration order.
[[nodiscard]] WireResult<SourceMappingRequest> read_source_mapping_request(const json::Value& value);

// A `mappings` list, read in order; the first element refused ends the read with
// INVALID_MAPPING_REQUEST and no element is used.
[[nodiscard]] std::expected<std::vector<SourceMappingRequest>, WireCode> read_mapping_requests(
    std::span<const json::Value> elements);

// The value form hashed into the mapping fingerprint: an array with one object per request.
// `dateFormat`, `moneyFormat`, `feeColumn` and `descriptionColumn` are left out when absent;
// every other absent member is null.
[[nodiscard]] json::Value mapping_to_value(std::span<const SourceMappingRequest> requests);
// One request's object of that array.
[[nodiscard]] json::Value mapping_request_to_value(const SourceMappingRequest& request);

// {bankId, branchId, accountId}, each a string or null.
[[nodiscard]] json::Value detected_bank_to_value(const DetectedBankIdentity& bank);
// The same object as compact text, members in exactly that order.
void write_detected_bank(const DetectedBankIdentity& bank, std::string& out);

}  // namespace ledgrove::desktop::wire

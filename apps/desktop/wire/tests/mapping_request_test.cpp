/*
 * Covers reading a source mapping request from a JSON value and turning it back into one. The
 * tests start from the same five required members, held once as JSON text and once as a struct,
 * and vary a single aspect per row. Reading accepts an object or a 17-element array; the value
 * form is compared byte for byte, including which unset members appear as null and which are left
 * out. The last test does the same for a detected bank, which has a compact writer as well.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledgrove/contracts/json_write.hpp"
#include "ledgrove/desktop/wire/mapping_request.hpp"
#include "support/wire_fixtures.hpp"

namespace ledgrove::desktop::wire {
namespace {

using testing::value_of;

// The members stand without braces so that request_with can append more. required_only holds the
// same five values as a struct; change both together or the accepting rows stop matching.
constexpr std::string_view kRequired =
    R"("handleId":"h1","role":"bank","sourceId":"s1","establishment":"12345678000190","accountId":"a1")";

// The argument is either empty or starts with its own comma, since none is added here.
std::string request_with(std::string_view more) {
  return "{" + std::string(kRequired) + std::string(more) + "}";
}

// Optional members stay unset, so comparing a parsed request with this also proves that nothing
// else was filled in.
SourceMappingRequest required_only() {
  SourceMappingRequest request;
  request.handle_id = "h1";
  request.role = "bank";
  request.source_id = "s1";
  request.establishment = "12345678000190";
  request.account_id = "a1";
  return request;
}

TEST(MappingRequestTest, ReadsTheFormsARequestMayTake) {
  SourceMappingRequest with_sheet = required_only();
  with_sheet.sheet = "Plan1";
  SourceMappingRequest rediscover = required_only();
  // mappingSource has two forms: a plain text becomes a MappingSourceMode, and an object with
  // confirmedFingerprint becomes a MappingSourceConfirmed.
  rediscover.mapping_source = MappingSourceMode{"rediscover"};
  SourceMappingRequest confirmed = required_only();
  confirmed.mapping_source = MappingSourceConfirmed{"sha256:ab"};
  SourceMappingRequest with_bank = required_only();
  with_bank.bank = BankIdentityRequest{"001", "1234", "99"};
  // The account must be present but may be empty; the reader checks that it is a text, not what it
  // contains.
  SourceMappingRequest empty_account = required_only();
  empty_account.account_id = "";
  // Values are spread over the optional positions so that a shifted array position shows up: in
  // the 17-value row the date column is 6th, the money column 7th, the separator 11th and the fee
  // column 14th.
  SourceMappingRequest full = required_only();
  full.date_column = "Data";
  full.money_column = "Valor";
  full.separator = ";";
  full.fee_column = "Taxa";

  struct Row {
    std::string_view name;
    std::string text;
    SourceMappingRequest expected;
  };
  // An explicit null on an optional member gives the same struct as leaving the member out. In the
  // array form there is no leaving out, so null is how a position is marked as unset.
  const std::vector<Row> rows = {
      {"only the required members", request_with(""), required_only()},
      {"sheet null is sheet absent", request_with(R"(,"sheet":null)"), required_only()},
      {"bank null is bank absent", request_with(R"(,"bank":null)"), required_only()},
      {"mappingSource null is absent", request_with(R"(,"mappingSource":null)"), required_only()},
      {"sheet given", request_with(R"(,"sheet":"Plan1")"), with_sheet},
      {"mode text", request_with(R"(,"mappingSource":"rediscover")"), rediscover},
      {"confirmed fingerprint", request_with(R"(,"mappingSource":{"confirmedFingerprint":"sha256:ab"})"), confirmed},
      {"bank object", request_with(R"(,"bank":{"bankId":"001","branchId":"1234","accountId":"99"})"), with_bank},
      {"bank array of three", request_with(R"(,"bank":["001","1234","99"])"), with_bank},
      {"empty text passes", R"({"handleId":"h1","role":"bank","sourceId":"s1","establishment":"12345678000190","accountId":""})",
       empty_account},
      {"array of 17 values",
       R"(["h1","bank","s1","12345678000190","a1","Data","Valor",null,null,null,";",null,null,"Taxa",null,null,null])", full},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = read_source_mapping_request(value_of(row.text));
    // Fatal, so that a refused row prints its message instead of dereferencing a missing request
    // below.
    ASSERT_TRUE(request.has_value()) << request.error().message;
    EXPECT_EQ(*request, row.expected);
  }
}

TEST(MappingRequestTest, RefusesMalformedRequests) {
  struct Row {
    std::string_view name;
    std::string text;
  };
  // Every text here is valid JSON, so a refusal comes from the shape of the request and not from
  // its syntax. Null is refused for required members and inside bank, though it is fine for bank
  // itself. The arrays of 16 and 18 values bracket the one accepted length, 17, so trailing nulls
  // cannot be dropped.
  const std::vector<Row> rows = {
      {"role null", R"({"handleId":"h1","role":null,"sourceId":"s1","establishment":"e","accountId":"a1"})"},
      {"role a number", R"({"handleId":"h1","role":3,"sourceId":"s1","establishment":"e","accountId":"a1"})"},
      {"role missing", R"({"handleId":"h1","sourceId":"s1","establishment":"e","accountId":"a1"})"},
      {"undeclared member", request_with(R"(,"currency":"BRL")")},
      {"member in other letter case", request_with(R"(,"Sheet":"x")")},
      {"optional member a number", request_with(R"(,"separator":59)")},
      {"mappingSource empty object", request_with(R"(,"mappingSource":{})")},
      {"mappingSource with a second member", request_with(R"(,"mappingSource":{"confirmedFingerprint":"f","x":1})")},
      {"mappingSource fingerprint not a text", request_with(R"(,"mappingSource":{"confirmedFingerprint":1})")},
      {"mappingSource a number", request_with(R"(,"mappingSource":1)")},
      {"mappingSource a boolean", request_with(R"(,"mappingSource":true)")},
      {"mappingSource an array", request_with(R"(,"mappingSource":["sha256:ab"])")},
      {"bank lacking branchId", request_with(R"(,"bank":{"bankId":"1","accountId":"2"})")},
      {"bank with a null member", request_with(R"(,"bank":{"bankId":"1","branchId":null,"accountId":"2"})")},
      {"bank with a fourth member", request_with(R"(,"bank":{"bankId":"1","branchId":"2","accountId":"3","x":"4"})")},
      {"array of 16", R"(["h1","bank","s1","e","a1",null,null,null,null,null,null,null,null,null,null,null])"},
      {"array of 18", R"(["h1","bank","s1","e","a1",null,null,null,null,null,null,null,null,null,null,null,null,null])"},
      {"a text", R"("h1")"},
      {"a number", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(read_source_mapping_request(value_of(row.text)).has_value());
  }
  // The whole message is compared here, while the rows above check only that reading failed.
  // Rewording it breaks this line.
  EXPECT_EQ(read_source_mapping_request(value_of(request_with(R"(,"mappingSource":1)"))).error().message,
            "data did not match any variant of untagged enum MappingSourceInput");
}

TEST(MappingRequestTest, AListStopsAtItsFirstBadElement) {
  // The bad element stands between two good ones. One failure refuses the whole list, so a caller
  // gets an error code and no partial result.
  const json::Value list = value_of("[" + request_with("") + R"(,{"handleId":1},)" + request_with("") + "]");
  auto requests = read_mapping_requests(*list.if_array());
  ASSERT_FALSE(requests.has_value());
  EXPECT_EQ(requests.error(), WireCode::InvalidMappingRequest);

  const json::Value good = value_of("[" + request_with("") + "," + request_with(R"(,"sheet":"x")") + "]");
  auto read = read_mapping_requests(*good.if_array());
  ASSERT_TRUE(read.has_value());
  // Fatal, because the next line indexes element 1.
  ASSERT_EQ(read->size(), 2U);
  // The sheet was given only in the second element, so finding it at index 1 shows that input
  // order is kept.
  EXPECT_EQ((*read)[1].sheet, "x");
}

// Keys come out in alphabetical order, whatever order the struct has. The first and last rows show
// 13 keys for a 17-member request: eight unset optional members are written as null and the other
// four are left out. The middle row sets two of those four, dateFormat and descriptionColumn, and
// so has 15 keys.
TEST(MappingRequestTest, ValueFormGoldenBytes) {
  SourceMappingRequest separator_only = required_only();
  separator_only.separator = ";";
  SourceMappingRequest formats = required_only();
  formats.date_format = "iso-date";
  formats.description_column = "Hist";
  formats.bank = BankIdentityRequest{"001", "1234", "99"};
  formats.mapping_source = MappingSourceConfirmed{"sha256:ab"};
  // Choosing the mode "default" is not the same as giving no mapping source: one is written as the
  // text "default", the other as null. Merging them would lose what the request said.
  SourceMappingRequest mode_default = required_only();
  mode_default.mapping_source = MappingSourceMode{"default"};

  struct Row {
    std::string_view name;
    SourceMappingRequest request;
    std::string_view text;
  };
  const std::vector<Row> rows = {
      {"required members and a separator", separator_only,
       R"({"accountId":"a1","bank":null,"dateColumn":null,"encoding":null,"establishment":"12345678000190",)"
       R"("handleId":"h1","mappingSource":null,"moneyColumn":null,"referenceColumn":null,"role":"bank",)"
       R"("separator":";","sheet":null,"sourceId":"s1"})"},
      {"left-out members appear once present", formats,
       R"({"accountId":"a1","bank":{"accountId":"99","bankId":"001","branchId":"1234"},"dateColumn":null,)"
       R"("dateFormat":"iso-date","descriptionColumn":"Hist","encoding":null,"establishment":"12345678000190",)"
       R"("handleId":"h1","mappingSource":{"confirmedFingerprint":"sha256:ab"},"moneyColumn":null,)"
       R"("referenceColumn":null,"role":"bank","separator":null,"sheet":null,"sourceId":"s1"})"},
      {"mode default differs from absent", mode_default,
       R"({"accountId":"a1","bank":null,"dateColumn":null,"encoding":null,"establishment":"12345678000190",)"
       R"("handleId":"h1","mappingSource":"default","moneyColumn":null,"referenceColumn":null,"role":"bank",)"
       R"("separator":null,"sheet":null,"sourceId":"s1"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::to_json(mapping_request_to_value(row.request)), row.text);
  }
  // The list form has to equal the single conversion applied to each element in order, so the
  // second element is compared with a separate conversion of the same request.
  const std::vector<SourceMappingRequest> list = {separator_only, mode_default};
  const json::Value array = mapping_to_value(list);
  ASSERT_TRUE(array.is_array());
  ASSERT_EQ(array.if_array()->size(), 2U);
  EXPECT_EQ((*array.if_array())[1], mapping_request_to_value(mode_default));
}

// The same identity has two key orders: the compact writer puts bankId, branchId, accountId, while
// the value form sorts them by name. Unset parts are written as null in both.
TEST(MappingRequestTest, DetectedBankInBothForms) {
  const DetectedBankIdentity bank{"001", std::nullopt, std::nullopt};
  std::string compact;
  write_detected_bank(bank, compact);
  EXPECT_EQ(compact, R"({"bankId":"001","branchId":null,"accountId":null})");
  EXPECT_EQ(json::to_json(detected_bank_to_value(bank)), R"({"accountId":null,"bankId":"001","branchId":null})");
}

}  // namespace
}  // namespace ledgrove::desktop::wire

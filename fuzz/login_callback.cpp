// The sign-in callback's request head and its check against the callback URL. A request that is
// accepted names a code and a state that, sent again in the plainest form, are accepted again
// and read back the same; bytes after the head never change what the head says.
#include <string>

#include "fuzz_support.hpp"
#include "ledgrove/account/device_login.hpp"
#include "ledgrove/account/url.hpp"

namespace account = ledgrove::desktop::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const account::Url callback = *account::parse_url("http://127.0.0.1:51234/b1/callback");
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const auto head = account::parse_callback_request(input);
  if (!head) return 0;

  const std::size_t end = input.find("\r\n\r\n");
  LEDGROVE_FUZZ_CHECK(end != std::string_view::npos);
  const auto alone = account::parse_callback_request(input.substr(0, end + 4));
  LEDGROVE_FUZZ_CHECK(alone && alone->target == head->target && alone->host == head->host);

  const auto parameters = account::check_callback_request(callback, *head);
  if (!parameters) return 0;
  const std::string plain = "GET /b1/callback?code=" + parameters->code + "&state=" + parameters->state +
                            " HTTP/1.1\r\nHost: 127.0.0.1:51234\r\n\r\n";
  const auto again_head = account::parse_callback_request(plain);
  LEDGROVE_FUZZ_CHECK(again_head.has_value());
  const auto again = account::check_callback_request(callback, *again_head);
  LEDGROVE_FUZZ_CHECK(again && again->code == parameters->code && again->state == parameters->state);
  return 0;
}

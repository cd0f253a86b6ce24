#pragma once
// UTF-8 encoding of one code point, shared by every reader that turns escapes or other
// encodings into text.

#include <string>

namespace ledgrove::contracts {

// Appends the UTF-8 bytes of `code_point`; the caller has checked that it is a scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace ledgrove::contracts

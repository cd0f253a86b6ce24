// The URL parser against Node's built-in URL: the expected serialisations are computed at test
// time by tests/data/url_expected.js, so the table holds only inputs.

#include <gtest/gtest.h>

#include <fstream>

#include "ledgrove/account/url.hpp"
#include "ledgrove/contracts/json_read.hpp"
#include "ledgrove/contracts/json_write.hpp"
#include "support/fake_service.hpp"

namespace ledgrove::desktop::account {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
};

// Crosses each base with each relative input, then adds the absolute ones without a base: 3 bases
// times 60 inputs make 180 rows before the absolutes.
std::vector<Case> cases() {
  std::vector<Case> out;
  // The bases differ in what a relative input can inherit: a bare root, a port with a deep path,
  // query and fragment, and credentials. "../x" drops c and then b from /a/b/c to give /a/x, while
  // at the root it cannot climb and gives /x.
  const std::vector<std::string> bases = {"https://control.example/", "http://h.example:8080/a/b/c?q#f",
                                          "https://u:p@h.example/dir/file"};
  // Covers dot segments, also percent-encoded ones, backslashes that act as slashes, tabs and line
  // breaks that are removed, and credentials with missing parts. Ports 65535 and 65536 lie on
  // either side of the 16-bit limit.
  const std::vector<std::string> relatives = {
      "", "/", "x", "./x", "../x", "../../../../x", "..", ".", "./", "a/./b/../c", "a/%2e%2E/b", "%2e/x", "a/%2E",
      "?", "?q=1", "#", "#frag", "//other.example/p", "\\\\other.example\\p", "/a\\b", "///triple", "/a//b",
      "/api/control/v1/session", "/conta/dispositivos/autorizar?attempt=1&state=2", "  /trim  ", "/a\tb\nc",
      "/with space", "/quote\"<>`", "/{braces}|^", "/pct%41%zz", "/é", "?é=ü", "#é `x", "?'quote", "../a?b#c",
      "https:rel", "http:rel", "https:/one", "https:////many/slashes", "HTTPS://UPPER.EXAMPLE/P", "/a/b/..",
      "/a/b/.", "/a/b/%2e%2e", "//h:0/", "//h:65535/", "//h:65536/", "//h:/", "//h:x/", "//@h/", "//u@h/",
      "//u:@h/", "//:p@h/", "//a@b@h/", "//u:p:q@h/", "//h?q", "//h#f", "//h\\p", "x?y#z#w", "/%", "/%2",
  };
  for (const std::string& base : bases)
    for (const std::string& relative : relatives) out.push_back({relative, base});

  const std::vector<std::string> absolutes = {
      "https://example.com", "https://EXAMPLE.COM/", "https://Example.Com:443/", "https://example.com:0443/",
      "http://example.com:80/", "http://example.com:8080", "https://example.com:99999/", "wss://w.example/",
      "ws://w.example:80/x", "ftp://f.example:21/", "https://example.com./", "https://a..b/", "https://.a/",
      "https://a%2Eb/", "https://a%41b/", "https://a%00b/", "https://a%zzb/", "https://a b/", "https://a<b/",
      "https://a^b/", "https://a|b/", "https://a_b/", "https://a~b/", "https://a!b$c&d'e(f)g*h+i,j;k=l/",
      "http://1.2.3.4/", "http://1.2.3/", "http://1.2/", "http://1/", "http://4294967295/", "http://4294967296/",
      "http://0x7f.1/", "http://0X7F.0.0.1/", "http://0177.0.0.1/", "http://08.1.1.1/", "http://0x/", "http://00/",
      "http://1.2.3.4.5/", "http://1.2.3.4./", "http://1.2.3.256/", "http://1.2.65536/", "http://1.16777216/",
      "http://256.1.1.1/", "http://999999999/", "http://9999999999/", "http://1.2.3.09/", "http://1.2.3.0x/",
      "http://0xffffffff/", "http://0x100000000/", "http://foo.1/", "http://foo.0x1/", "http://1.foo/",
      "http://foo.09/", "http://[::1]/", "http://[::]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:0:0:0:0:0:0:8]/",
      "http://[1:0:0:2:0:0:0:8]/", "http://[0:0:1:0:0:1:0:0]/", "http://[1::]/", "http://[::1:2]/",
      "http://[FFFF::ABCD]/", "http://[::ffff:1.2.3.4]/", "http://[::1.2.3.4]/", "http://[1::2::3]/",
      "http://[1:2:3:4:5:6:7:8:9]/", "http://[1:2:3:4:5:6:7]/", "http://[::1]:8080/", "http://[::1/",
      "http://[:1]/", "http://[1:]/", "http://[::1.2.3]/", "http://[::1.2.3.256]/", "http://[::01.2.3.4]/",
      "http://[12345::]/", "http://[0x1::]/", "http://[::1]x/", "http://[g::]/", "http://127.0.0.1:51234/b1/callback",
      "http://127.0.0.1/b1/callback?state=a&code=b", "http://127.0.0.1/b1/callback/../callback?x",
      "https://user:pass@h/", "https://us er:pa ss@h/", "https://u%40:p@h/", "https://@h/", "https://u@/",
      "https:///h/", "https:h", "https:\\\\h\\p", "https://h/p?q#f", "https://h/p?#", "https://h?a=b&c=d",
      "https://h/#a#b", "https://h/%7e", "https://h/~", "   https://h/   ", "\x01https://h/\x1f", "ht\ttps://h/",
      "https://h/\xc3\xa9", "https://h/?\xc3\xa9", "https://h/#\xc3\xa9", "https://h:/", "https://h:443x/",
      "HTTP://H/", "hTtPs://h/", "https://h/a/./b/../../c", "https://h/a/b/c/../../../../d", "https://h/.%2e/",
      "https://h/%2e%2e", "https://h/a?b/../c", "https://h/a#b/../c", "https://h\\a\\..\\b",
  };
  for (const std::string& absolute : absolutes) out.push_back({absolute, std::nullopt});
  return out;
}

// Sends the table to Node as JSON pairs of input and base, with null for no base, and compares the
// answers by position. Where the answer is a string, parse_url must produce the same text, and
// parsing that text again without a base must reproduce it.
TEST(UrlDifferential, MatchesNodeOnEveryTableInput) {
  const std::vector<Case> table = cases();
  // Keeps the test from passing on a table that has shrunk.
  ASSERT_GT(table.size(), 250u);
  contracts::json::Array pairs;
  for (const Case& c : table)
    pairs.push_back(contracts::json::Array{contracts::json::Value(c.input),
                                           c.base ? contracts::json::Value(*c.base) : contracts::json::Value()});
  testing::TempFolder folder;
  const auto input_file = folder.path() / "cases.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Node opens it.
  std::ofstream(input_file) << contracts::json::to_json(contracts::json::Value(std::move(pairs)));
  auto output = testing::run_and_capture(
      {"node", (std::filesystem::path(LEDGROVE_TEST_DATA) / "url_expected.js").string(), input_file.string()});
  ASSERT_TRUE(output) << "node did not run";
  auto expected = contracts::json::read_json(*output);
  ASSERT_TRUE(expected && expected->is_array());
  // The loop below indexes both lists together, so a shorter answer would be read past its end.
  ASSERT_EQ(expected->if_array()->size(), table.size());

  for (std::size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const contracts::json::Value& want = (*expected->if_array())[i];
    std::optional<Url> base;
    if (c.base) base = parse_url(*c.base);
    auto got = parse_url(c.input, base ? &*base : nullptr);
    std::string label = "input '" + c.input + "' base '" + c.base.value_or("-") + "'";
    if (want.is_null()) {
      EXPECT_FALSE(got) << label << " gave " << got->serialize();
    } else {
      ASSERT_TRUE(got) << label << " expected " << *want.if_string();
      EXPECT_EQ(got->serialize(), *want.if_string()) << label;
      // A serialisation parses back to itself.
      auto again = parse_url(got->serialize());
      ASSERT_TRUE(again) << label;
      EXPECT_EQ(again->serialize(), got->serialize()) << label;
    }
  }
}

// Node's URL accepts mailto: and data: inputs and converts a non-ASCII host, so these refusals
// cannot be checked against it. An already encoded xn-- host and a stray 0xff byte are refused as
// well.
TEST(UrlParser, RefusesWhatNeedsIdnaOrOtherSchemes) {
  for (std::string_view input : {"https://\xc3\xa9.example/", "https://xn--9ca.example/", "file:///etc/passwd",
                                 "mailto:a@b", "javascript:alert(1)", "data:text/plain,x", "https://h/\xff"})
    EXPECT_FALSE(parse_url(input)) << input;
}

// Pairs keep their order. An empty piece between two & signs gives no pair, a piece without = gets
// an empty value, and an empty name is kept. The first = splits, so k=a=b yields the value a=b. In
// a+b=c%20d%2 the plus and %20 become spaces, and the cut-off %2 stays as written.
TEST(FormUrlencoded, Pairs) {
  struct Row {
    std::string query;
    FormPairs pairs;
  } rows[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&&b", {{"a", "1"}, {"b", ""}}},
      {"=x", {{"", "x"}}},
      {"a+b=c%20d%2", {{"a b", "c d%2"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"%41=%4a", {{"A", "J"}}},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_form_urlencoded(row.query), row.pairs) << row.query;
}

}  // namespace
}  // namespace ledgrove::desktop::account

// The XML pull reader over a whole document and fed in chunks, under the three option sets the
// readers use. Both ways give the same events (a text run or CDATA section fed in chunks may
// come in pieces; their concatenation is compared) and end the same way.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
// The reader is internal to the engine; its folder moves from the public headers to src/.
#if __has_include("import/xml_reader.hpp")
#include "import/xml_reader.hpp"
#else
#include "ledgrove/engine/import/xml_reader.hpp"
#endif

namespace engine = ledgrove::engine;

namespace {

struct Event {
  engine::XmlEventKind kind;
  std::string name;
  std::string text;
  std::string attributes;
  engine::XmlNamespaceState namespace_state;
  std::string namespace_uri;
  bool operator==(const Event&) const = default;
};

struct Trace {
  std::vector<Event> events;
  std::optional<engine::XmlErrorKind> error;
  bool operator==(const Trace&) const = default;
};

void add(Trace& trace, const engine::XmlEvent& ev) {
  const bool piece = ev.kind == engine::XmlEventKind::Text || ev.kind == engine::XmlEventKind::CData;
  if (piece && !trace.events.empty() && trace.events.back().kind == ev.kind) {
    trace.events.back().text.append(ev.text);
    return;
  }
  trace.events.push_back(Event{ev.kind, std::string(ev.name), std::string(ev.text), std::string(ev.attributes),
                               ev.namespace_state, std::string(ev.namespace_uri)});
}

// Reads to the end; a reader that does not finish within a bound of the input's size is stuck.
Trace read_all(engine::XmlReader& reader, std::string_view input, std::size_t chunk) {
  Trace trace;
  std::size_t fed = chunk == 0 ? input.size() : 0;
  const std::size_t bound = 4 * input.size() + 16;
  for (std::size_t steps = 0;; ++steps) {
    LEDGROVE_FUZZ_CHECK(steps <= bound + input.size());
    auto ev = reader.next();
    if (!ev) {
      trace.error = ev.error().kind;
      return trace;
    }
    if (ev->kind == engine::XmlEventKind::EndOfInput) return trace;
    if (ev->kind == engine::XmlEventKind::NeedInput) {
      LEDGROVE_FUZZ_CHECK(chunk != 0);
      if (fed == input.size()) {
        reader.finish();
        continue;
      }
      const std::size_t n = std::min(chunk, input.size() - fed);
      LEDGROVE_FUZZ_CHECK(reader.feed(input.substr(fed, n)).has_value());
      fed += n;
      continue;
    }
    add(trace, *ev);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ledgrove::fuzz::as_text(data, size);
  const engine::XmlReaderOptions profiles[] = {engine::XmlReaderOptions{}, engine::xml_structural_profile(64),
                                               engine::xml_text_profile(64)};
  // The chunk size comes from the input so that libFuzzer can explore the split points.
  const std::size_t chunk = size == 0 ? 1 : 1 + data[0] % 61;
  for (const engine::XmlReaderOptions& options : profiles) {
    engine::XmlReader whole(input, options);
    const Trace expected = read_all(whole, input, 0);
    engine::XmlReader chunked(options);
    const Trace got = read_all(chunked, input, chunk);
    LEDGROVE_FUZZ_CHECK(got == expected);
  }
  return 0;
}

// The XML pull reader over a whole document and fed in chunks, under the three option sets the
// readers use. Both ways give the same events (a text run or CDATA section fed in chunks may
// come in pieces; their concatenation is compared) and end the same way, with the same error.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
// The reader is internal to the engine (its src/ folder is on this target's include path).
#include "import/xml_reader.hpp"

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
      // Fed in chunks, the start of a text run or CDATA section comes out before a fault
      // further in it is seen; read whole, the run fails as one, and with it the character data
      // just before it (text followed by a CDATA section that never ends). The faulty run is
      // not compared.
      while (!trace.events.empty() && (trace.events.back().kind == engine::XmlEventKind::Text ||
                                       trace.events.back().kind == engine::XmlEventKind::CData))
        trace.events.pop_back();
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

// Where the two readings part, for whoever reproduces a finding.
void describe(const Trace& whole, const Trace& chunked, std::size_t chunk) {
  std::size_t i = 0;
  while (i < whole.events.size() && i < chunked.events.size() && whole.events[i] == chunked.events[i]) ++i;
  auto show = [&](const char* label, const Trace& t) {
    if (i < t.events.size()) {
      const Event& e = t.events[i];
      std::fprintf(stderr, "%s event %zu: %s name [%s] text [%.60s]\n", label, i, engine::to_text(e.kind).data(),
                   e.name.c_str(), e.text.c_str());
    } else {
      std::fprintf(stderr, "%s ends after %zu events: %s\n", label, t.events.size(),
                   t.error ? engine::to_text(*t.error).data() : "end of input");
    }
  };
  std::fprintf(stderr, "chunks of %zu bytes\n", chunk);
  show("whole", whole);
  show("chunked", chunked);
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
    if (got != expected) describe(expected, got, chunk);
    LEDGROVE_FUZZ_CHECK(got == expected);
  }
  return 0;
}

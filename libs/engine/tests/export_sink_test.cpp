/*
 * Drives the three export sinks through writes and seeks and checks the positions, contents and
 * errors they answer. The counting writer is run from a table: each case is a list of steps
 * applied in order to one sink, and after each step its position, length and exceeded flag are
 * compared. The memory and file sinks are checked by the bytes they end up with, after overwriting
 * in the middle and appending at the end. A seek before the start must be refused by each of them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <unistd.h>

#include "ledgrove/engine/export/sink.hpp"

namespace ledgrove::engine {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Its magnitude, 2^63, does not fit a positive int64, so a sink that simply negates the delta
// would go wrong on it.
constexpr std::int64_t kMinDelta = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxDelta = std::numeric_limits<std::int64_t>::max();

// One operation on a counting sink and what it must answer and leave behind.
struct Write {
  std::uint64_t bytes;
};
struct Seek {
  SeekFrom target;
};
struct Step {
  std::variant<Write, Seek> op;
  std::optional<std::string> error;  // the failure text, none for success
  // State expected after the step. For a seek that succeeds, position is also the value the call
  // must return.
  std::uint64_t position;
  std::uint64_t length;
  bool exceeded;
};

struct CounterCase {
  std::string name;
  std::uint64_t limit;
  // Steps build on each other: each starts from the state the one before left, including a failed
  // one.
  std::vector<Step> steps;
};

// The limit is an error only once. With a limit of 10, writes of 6 and 4 reach 10, one more byte
// is refused and sets exceeded with the position still at 10, and a following write of 5 succeeds
// and counts to 15.
TEST(LimitedExportWriter, CountsBoundsAndSeeks) {
  const std::string kOver(kExportByteLimitExceeded);
  const std::string kSeek(kInvalidSeek);
  // Overflow has two outcomes. At the top position with exceeded unset, a write of 1 fails with
  // the overflow text and leaves the flag unset. With exceeded set, counting stops at the top: two
  // seeks by 2^63 - 1 give 2^64 - 2, and a write of 3 then ends at 2^64 - 1 instead of wrapping.
  const std::vector<CounterCase> cases = {
      {"writes up to the limit, then one byte over, then only counting",
       10,
       {{Write{6}, std::nullopt, 6, 6, false},
        {Write{4}, std::nullopt, 10, 10, false},
        {Write{1}, kOver, 10, 10, true},
        {Write{5}, std::nullopt, 15, 15, true},
        {Write{0}, std::nullopt, 15, 15, true}}},
      {"seeking back and rewriting stays inside the length",
       10,
       {{Write{10}, std::nullopt, 10, 10, false},
        {Seek{SeekFrom::end(-4)}, std::nullopt, 6, 10, false},
        {Write{2}, std::nullopt, 8, 10, false},
        {Seek{SeekFrom::current(-8)}, std::nullopt, 0, 10, false},
        {Seek{SeekFrom::start(3)}, std::nullopt, 3, 10, false}}},
      {"seeks outside the unsigned range fail and change nothing",
       10,
       {{Seek{SeekFrom::current(-1)}, kSeek, 0, 0, false},
        {Write{2}, std::nullopt, 2, 2, false},
        {Seek{SeekFrom::end(-3)}, kSeek, 2, 2, false},
        {Seek{SeekFrom::end(kMinDelta)}, kSeek, 2, 2, false},
        {Seek{SeekFrom::start(kMax)}, std::nullopt, kMax, 2, false},
        {Seek{SeekFrom::current(1)}, kSeek, kMax, 2, false},
        {Seek{SeekFrom::current(kMinDelta)}, std::nullopt, kMax - (std::uint64_t{1} << 63), 2, false}}},
      {"a seek past the limit is allowed, the write there is not",
       10,
       {{Seek{SeekFrom::start(20)}, std::nullopt, 20, 0, false}, {Write{1}, kOver, 20, 0, true}}},
      {"a position near the top overflows before the limit is looked at",
       kMax,
       {{Seek{SeekFrom::start(kMax - 1)}, std::nullopt, kMax - 1, 0, false},
        {Write{1}, std::nullopt, kMax, kMax, false},
        {Write{1}, std::string(kExportCounterOverflow), kMax, kMax, false}}},
      {"counting after the limit saturates at the top",
       0,
       {{Write{1}, kOver, 0, 0, true},
        {Seek{SeekFrom::current(kMaxDelta)}, std::nullopt, static_cast<std::uint64_t>(kMaxDelta), 0, true},
        {Seek{SeekFrom::current(kMaxDelta)}, std::nullopt, kMax - 1, 0, true},
        {Write{3}, std::nullopt, kMax, kMax, true}}},
  };
  for (const CounterCase& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedExportWriter sink = limited_export_writer(c.limit);
    EXPECT_EQ(sink.limit(), c.limit);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // Collects the error of either kind of operation, so that the checks below serve both.
      std::optional<IoError> failure;
      if (const Write* w = std::get_if<Write>(&step.op)) {
        // A real buffer only for small writes; the sink never reads the bytes it counts.
        const std::string bytes(w->bytes, 'x');
        auto written = sink.write(bytes);
        if (written) {
          // A successful write takes the whole buffer; a partial count would be a failure.
          EXPECT_EQ(*written, w->bytes);
        } else {
          failure = written.error();
        }
      } else {
        auto moved = sink.seek(std::get<Seek>(step.op).target);
        if (moved) {
          EXPECT_EQ(*moved, step.position);
        } else {
          failure = moved.error();
        }
      }
      if (step.error) {
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->text, *step.error);
        // Only an invalid seek is InvalidInput. Passing the limit and overflowing the counter are
        // both Other.
        EXPECT_EQ(failure->kind, *step.error == kSeek ? IoErrorKind::InvalidInput : IoErrorKind::Other);
      } else {
        // The message is evaluated only when the check fails, and then failure holds a value.
        EXPECT_FALSE(failure.has_value()) << failure->text;
      }
      // Checked after refused steps as well, which is how the table shows that a refusal moves
      // neither position nor length.
      EXPECT_EQ(sink.position(), step.position);
      EXPECT_EQ(sink.length(), step.length);
      EXPECT_EQ(sink.exceeded(), step.exceeded);
    }
    // Flushing succeeds even for the cases that ended past their limit.
    EXPECT_TRUE(sink.flush().has_value());
  }
}

TEST(MemorySink, BehavesLikeAFile) {
  MemorySink sink;
  ASSERT_TRUE(sink.write("abcdef").has_value());
  ASSERT_EQ(*sink.seek(SeekFrom::start(2)), 2u);
  ASSERT_TRUE(sink.write("XY").has_value());
  EXPECT_EQ(sink.bytes(), "abXYef");
  // One before the end of six bytes is 5, so the next write replaces the f and adds two bytes,
  // giving a length of 8.
  ASSERT_EQ(*sink.seek(SeekFrom::end(-1)), 5u);
  ASSERT_TRUE(sink.write("123").has_value());
  EXPECT_EQ(sink.bytes(), "abXYe123");
  // Seeking past the end is allowed. The write at 10 fills the gap at 8 and 9 with zero bytes.
  ASSERT_EQ(*sink.seek(SeekFrom::end(2)), 10u);
  ASSERT_TRUE(sink.write("!").has_value());
  // The length is given because the literal contains zero bytes and would otherwise be cut at the
  // first. 8 + 2 + 1 makes 11.
  EXPECT_EQ(sink.bytes(), std::string("abXYe123\0\0!", 11));
  // 11 - 12 would be -1, so the seek is refused and the position must still be 11 afterwards.
  auto refused = sink.seek(SeekFrom::current(-12));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (IoError{IoErrorKind::InvalidInput, std::string(kInvalidSeek)}));
  EXPECT_EQ(sink.position(), 11u);
}

TEST(FileSink, WritesPatchesAndCloses) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ledgrove-export-sink-" + std::to_string(::getpid()) + ".bin");
  {
    auto sink = FileSink::create(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().text;
    // 14 bytes: six of header, four dots to be patched, four of data. The seeks go back to 0,
    // forward to 6 for the patch, then to the end at 14 for one more byte.
    ASSERT_TRUE(sink->write("header....data").has_value());
    ASSERT_EQ(*sink->seek(SeekFrom::current(-14)), 0u);
    ASSERT_EQ(*sink->seek(SeekFrom::current(6)), 6u);
    ASSERT_TRUE(sink->write("1234").has_value());
    ASSERT_EQ(*sink->seek(SeekFrom::end(0)), 14u);
    ASSERT_TRUE(sink->write("!").has_value());
    // The file is 15 bytes long now, so this points to -1.
    auto refused = sink->seek(SeekFrom::end(-16));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidInput);
    // A seek by 0 from the current place reads the position without moving it, here to show that
    // the refused seek changed nothing.
    EXPECT_EQ(*sink->seek(SeekFrom::current(0)), 15u);
    ASSERT_TRUE(sink->flush().has_value());
    ASSERT_TRUE(sink->close().has_value());
    EXPECT_FALSE(sink->write("late").has_value());
  }
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "header1234data!");
  std::filesystem::remove(path);

  // The file was just removed and the folder under it never existed, so creation must fail: the
  // sink does not make missing parent folders.
  auto missing = FileSink::create(path / "no-such-folder" / "x.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::Other);
  EXPECT_TRUE(missing.error().text.starts_with("cannot create file")) << missing.error().text;
}

}  // namespace
}  // namespace ledgrove::engine

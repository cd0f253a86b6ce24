/*
 * Tests how the desktop state keeps the files a user picks. register_inputs turns paths into
 * handles, bind_run_inputs ties handles to a run, and a handle leaves the store through a release
 * or a backup slot, taking its preflight cache entry with it. Registering needs only a path with a
 * valid last component, so many tests use paths under which no file is created; those that call
 * open_input on a registered handle work with real files. The store holds 256 handles, and a file
 * may have up to 16 MiB. Tests and table rows start from a fresh TestState, so the counts they
 * check begin at zero.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/state_fixtures.hpp"

namespace ledgrove::desktop {
namespace {

using fixtures::TempDir;
using fixtures::TestState;

// An empty name means that the path gives no usable display name.
struct NameCase {
  std::string path;
  std::optional<std::string> name;
};

TEST(DisplayName, IsTheLastComponentWhenItIsSafeText) {
  // Only the last component counts, so the ".." in the middle of a path does no harm while one at
  // the end does. A trailing slash leaves an empty last component, which is refused. "..." is an
  // ordinary name, unlike "." and "..".
  const NameCase cases[] = {
      {"/home/u/extrato.ofx", "extrato.ofx"},
      {"extrato.ofx", "extrato.ofx"},
      {"/home/u/../u/vendas março.csv", "vendas março.csv"},
      {"/a/.hidden", ".hidden"},
      {"/a/...", "..."},
      {"c/..", std::nullopt},
      {"/a/.", std::nullopt},
      {"..", std::nullopt},
      {"/a/b/", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/a/bad\xff.csv", std::nullopt},                      // not UTF-8
      {"/a/over\xc0\xaf.csv", std::nullopt},                 // overlong form
      {"/a/line\nbreak.csv", std::nullopt},                  // control character
      {"/a/tab\t.csv", std::nullopt},
      {"/a/del\x7f.csv", std::nullopt},
      {"/a/c1\xc2\x85.csv", std::nullopt},                   // U+0085
      {"/a/fatura\xe2\x80\xae" "vsc.exe", std::nullopt},     // U+202E right-to-left override
      {"/a/x\xe2\x81\xa6y.csv", std::nullopt},               // U+2066 isolate
      {"/a/x\xe2\x80\x8f.csv", std::nullopt},                // U+200F mark
      {"/a/" + std::string(255, 'n'), std::string(255, 'n')},
      {"/a/" + std::string(256, 'n'), std::nullopt},         // over-long
  };
  for (const auto& c : cases) EXPECT_EQ(display_name_of(c.path), c.name) << c.path;
}

// Builds names only, such as /data/f0.csv, and creates no files. The stem keeps batches apart in
// failure output.
std::vector<std::filesystem::path> paths(std::size_t count, const std::string& stem = "f") {
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 0; i < count; ++i) out.emplace_back("/data/" + stem + std::to_string(i) + ".csv");
  return out;
}

// Registers `count` paths and binds them all to one run, so that nothing can release them.
std::vector<RegisteredInput> register_held(DesktopState& state, std::size_t count, const std::string& run) {
  // The run's name also serves as the file stem.
  auto registered = state.register_inputs(paths(count, run));
  EXPECT_TRUE(registered);
  std::vector<std::string> handles;
  for (const auto& r : *registered) handles.push_back(r.handle);
  state.bind_run_inputs(run, handles);
  return *registered;
}

TEST(InputStore, RegistersInOrderWithFreshHandles) {
  TestState t;
  const std::vector<std::filesystem::path> picked = {"/d/a.csv", "/d/b.ofx", "/d/a.csv"};
  auto registered = t.state->register_inputs(picked);
  ASSERT_TRUE(registered);
  ASSERT_EQ(registered->size(), 3U);
  EXPECT_EQ((*registered)[0].display_name, "a.csv");
  EXPECT_EQ((*registered)[1].display_name, "b.ofx");
  EXPECT_NE((*registered)[0].handle, (*registered)[2].handle);  // the same path twice: two handles
  for (std::size_t i = 0; i < picked.size(); ++i) {
    // The handle leads back to the path exactly as it was picked, folder included, and not just to
    // the display name.
    EXPECT_EQ(t.state->resolve_input_handle((*registered)[i].handle).value(), picked[i]);
  }
  // An empty pick succeeds and gives an empty list; the count below stays at 3.
  EXPECT_EQ(t.state->register_inputs({}).value(), std::vector<RegisteredInput>{});
  EXPECT_EQ(t.state->input_count().value(), 3U);
}

TEST(InputStore, AnInvalidNameRegistersNothing) {
  TestState t;
  // The bad path stands last, so a store that added entries while still checking would be left
  // holding "a" and "b".
  const std::vector<std::filesystem::path> picked = {"a", "b", "c/.."};
  EXPECT_EQ(t.state->register_inputs(picked).error(), StateCode::InputNameInvalid);
  EXPECT_EQ(t.state->input_count().value(), 0U);
}

// One row of the capacity table. count_after is the total in the store once the pick was taken or
// refused.
struct CapacityCase {
  const char* name;
  std::size_t held;        // stored and bound to a run
  std::size_t free;        // stored, held by nothing
  std::size_t picked;
  std::optional<StateCode> refusal;
  std::size_t count_after;
};

TEST(InputStore, AFullStoreRefusesThePickAndKeepsEveryHandle) {
  // A pick is taken whole or not at all: with 250 stored, 6 more reach the limit of 256, while 7
  // are refused and the count stays at 250 instead of filling up to 256.
  const CapacityCase cases[] = {
      {"250 held + 6", 250, 0, 6, std::nullopt, 256},
      {"250 held + 7", 250, 0, 7, StateCode::InputStoreFull, 250},
      {"256 held + 1", 256, 0, 1, StateCode::InputStoreFull, 256},
      // Handles that nothing but the page holds (picked, not yet preflighted) are not free room.
      {"1 free + 256", 0, 1, 256, StateCode::InputStoreFull, 1},
      {"1 free + 255", 0, 1, 255, std::nullopt, 256},
      {"256 free + 1", 0, 256, 1, StateCode::InputStoreFull, 256},
      {"250 held, 6 free + 1", 250, 6, 1, StateCode::InputStoreFull, 256},
      {"empty + 256", 0, 0, 256, std::nullopt, 256},
      {"empty + 257", 0, 0, 257, StateCode::InputStoreFull, 0},
  };
  for (const auto& c : cases) {
    TestState t;
    std::vector<RegisteredInput> before;
    // The two groups differ only in being bound to a run, which shows that the store pushes out
    // neither kind to make room.
    if (c.held > 0) before = register_held(*t.state, c.held, "run-held");
    if (c.free > 0) {
      auto free = t.state->register_inputs(paths(c.free, "free"));
      ASSERT_TRUE(free);
      before.insert(before.end(), free->begin(), free->end());
    }
    auto result = t.state->register_inputs(paths(c.picked, "new"));
    if (c.refusal) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
    EXPECT_EQ(t.state->input_count().value(), c.count_after) << c.name;
    // Checked after accepted picks as well as refused ones, since either could wrongly drop an
    // older handle.
    for (const auto& r : before) ASSERT_TRUE(t.state->resolve_input_handle(r.handle)) << c.name;
  }
}

TEST(InputStore, ReleasingARunFreesRoom) {
  TestState t;
  // 253 and 3 fill the store to exactly 256, so the next pick can succeed only if the release of
  // run-b really frees its three places.
  auto held = register_held(*t.state, 253, "run-a");
  auto three = t.state->register_inputs(paths(3, "three"));
  ASSERT_TRUE(three);
  std::vector<std::string> handles;
  for (const auto& r : *three) handles.push_back(r.handle);
  t.state->bind_run_inputs("run-b", handles);
  ASSERT_EQ(t.state->register_inputs(paths(3, "x")).error(), StateCode::InputStoreFull);
  ASSERT_TRUE(t.state->release_run_inputs("run-b"));
  EXPECT_EQ(t.state->input_count().value(), 253U);
  EXPECT_TRUE(t.state->register_inputs(paths(3, "x")));
}

TEST(InputStore, AHandleSharedByTwoRunsLeavesWithTheLast) {
  TestState t;
  auto registered = t.state->register_inputs(paths(1));
  ASSERT_TRUE(registered);
  const std::string handle = (*registered)[0].handle;
  t.state->bind_run_inputs("run-1", {handle});
  t.state->bind_run_inputs("run-2", {handle});
  // After the first release run-2 still lists the handle, so it must go on resolving; the second
  // release removes the last holder.
  ASSERT_TRUE(t.state->release_run_inputs("run-1"));
  EXPECT_TRUE(t.state->resolve_input_handle(handle));
  ASSERT_TRUE(t.state->release_run_inputs("run-2"));
  EXPECT_EQ(t.state->resolve_input_handle(handle).error(), StateCode::InputHandleUnknown);
  // Releasing a run the store does not know is a success, so a caller may release without first
  // asking whether someone else already did.
  EXPECT_TRUE(t.state->release_run_inputs("run-unknown"));
}

// The run's thread gives its inputs back at the run's end while the window, reading "completed",
// gives them back too: whichever call comes second must not answer before the handles are gone,
// or a pick right after it may still find the store full.
TEST(InputStore, TwoReleasesOfOneRunAtOnceEachReturnWithTheHandlesGone) {
  TestState t;
  // The overlap depends on thread timing, so one round proves little; many rounds give a release
  // that returns too early more chances to show.
  constexpr int kRounds = 400;
  std::atomic<int> early{0};
  for (int round = 0; round < kRounds; ++round) {
    auto registered = t.state->register_inputs(paths(2, "r" + std::to_string(round)));
    ASSERT_TRUE(registered);
    const std::vector<std::string> handles{(*registered)[0].handle, (*registered)[1].handle};
    const std::string run = "run-" + std::to_string(round);
    t.state->bind_run_inputs(run, handles);
    // Both threads count themselves in and spin until the count is 2, so that the two releases
    // start as close together as possible.
    std::atomic<int> ready{0};
    const auto release = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      EXPECT_TRUE(t.state->release_run_inputs(run));
      for (const auto& handle : handles) {
        // Each thread looks right after its own release has returned. A handle that still resolves
        // then means that this call answered before the work was done, perhaps while the other
        // thread was still doing it.
        if (t.state->resolve_input_handle(handle)) early.fetch_add(1);
      }
    };
    std::thread other(release);
    release();
    // The lambda uses this round's locals by reference, so the other thread must have ended before
    // they go out of scope.
    other.join();
  }
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(t.state->input_count().value(), 0U);
}

// A filled-in detection result; the key and the hash are each 64 characters long, the length of a
// SHA-256 in hex.
CachedSource ready_source() {
  CachedSource source{.detected_format = "csv", .display_name = "f.csv", .outcome = {},
                      .source_cache_key = std::string(64, 'a')};
  source.outcome.input_sha256 = std::string(64, 'b');
  return source;
}

bool has_cached_source(DesktopState& state, const std::string& handle) {
  // There are two layers: the outer result says whether the cache could be asked, the inner
  // optional whether it holds an entry. A failed call is recorded as a test failure, so that it
  // can't pass for a missing entry.
  auto cached = state.cached_preflight_source(handle);
  EXPECT_TRUE(cached);
  return cached && cached->has_value();
}

// Each way a handle leaves the store, repeated as a long session repeats it, takes the handle's
// preflight entry with it; a handle that stays keeps its entry.
TEST(InputStore, AHandleThatLeavesTheStoreLeavesThePreflightCache) {
  using Cycle = std::function<void(DesktopState& state, const std::string& handle)>;
  // A failed ASSERT returns from this lambda alone, not from the test; the loop below checks for
  // that after each cycle.
  const auto cache = [](DesktopState& state, const std::string& handle) {
    ASSERT_TRUE(state.cache_preflight_source(handle, ready_source()));
  };
  struct Case {
    const char* name;
    Cycle cycle;  // given a handle just registered
  };
  const Case cases[] = {
      {"the release of its run",
       [&](DesktopState& state, const std::string& handle) {
         cache(state, handle);
         state.bind_run_inputs("run-" + handle, {handle});
         ASSERT_TRUE(state.release_run_inputs("run-" + handle));
       }},
      {"the release of the last of two runs that list it",
       [&](DesktopState& state, const std::string& handle) {
         cache(state, handle);
         state.bind_run_inputs("run-a", {handle});
         state.bind_run_inputs("run-b", {handle});
         ASSERT_TRUE(state.release_run_inputs("run-a"));
         // run-b still lists the handle at this point, so the entry must outlive the first
         // release.
         EXPECT_TRUE(has_cached_source(state, handle));
         ASSERT_TRUE(state.release_run_inputs("run-b"));
       }},
      {"a detection that ends after the release of its run",
       [&](DesktopState& state, const std::string& handle) {
         state.bind_run_inputs("run-" + handle, {handle});
         ASSERT_TRUE(state.release_run_inputs("run-" + handle));
         // The detection's result arrives when its handle is already gone. The call must still
         // succeed but keep nothing, because no later release would come to take such an entry
         // out.
         cache(state, handle);
       }},
      {"the release of a pick no slot took",
       [&](DesktopState& state, const std::string& handle) {
         cache(state, handle);
         ASSERT_TRUE(state.release_input(handle));
       }},
      {"the next pick of its backup dialog",
       [&](DesktopState& state, const std::string& handle) {
         cache(state, handle);
         // The slot holds one pick at a time, so registering the next one pushes this handle out
         // of the store. The newer handle stays in the slot until the following cycle replaces it,
         // so these picks do not pile up.
         ASSERT_TRUE(state.register_backup_path(BackupSlot::BackupDestination, handle));
         auto next = state.register_inputs(paths(1, "next"));
         ASSERT_TRUE(next);
         ASSERT_TRUE(state.register_backup_path(BackupSlot::BackupDestination, next->front().handle));
       }},
      {"its consumption by a restore",
       [&](DesktopState& state, const std::string& handle) {
         cache(state, handle);
         ASSERT_TRUE(state.register_backup_path(BackupSlot::RestoreDestination, handle));
         // Resolving the restore destination uses the handle up, so this one call is also its
         // removal.
         ASSERT_TRUE(state.resolve_backup_handle(BackupSlot::RestoreDestination, handle));
       }},
  };
  // More cycles than the store has places: a way out that left its handle behind would also make
  // register_inputs fail before the loop ends.
  constexpr std::size_t kCycles = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestState t;
    // This handle stays bound and cached throughout, so clearing the whole cache would not pass as
    // a correct removal.
    const auto kept = register_held(*t.state, 1, "run-kept").front().handle;
    ASSERT_TRUE(t.state->cache_preflight_source(kept, ready_source()));
    std::vector<std::string> released;
    for (std::size_t i = 0; i < kCycles; ++i) {
      auto registered = t.state->register_inputs(paths(1, "cycle"));
      ASSERT_TRUE(registered);
      released.push_back(registered->front().handle);
      c.cycle(*t.state, released.back());
      // Without this check a fatal failure inside a cycle would end only that cycle, and the loop
      // would run on from a broken state.
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::size_t left = 0;
    // Counts the leftovers instead of stopping at the first, so that the message tells a single
    // slip from a leak in every cycle.
    for (const auto& handle : released) left += has_cached_source(*t.state, handle) ? 1 : 0;
    EXPECT_EQ(left, 0u) << "of " << kCycles;
    EXPECT_TRUE(has_cached_source(*t.state, kept));
    EXPECT_TRUE(t.state->resolve_input_handle(kept));
  }
}

TEST(InputStore, ReleasingOneHandleLeavesTheOthers) {
  TestState t;
  auto registered = t.state->register_inputs(paths(2));
  ASSERT_TRUE(registered);
  ASSERT_TRUE(t.state->release_input((*registered)[0].handle));
  EXPECT_EQ(t.state->resolve_input_handle((*registered)[0].handle).error(), StateCode::InputHandleUnknown);
  EXPECT_TRUE(t.state->resolve_input_handle((*registered)[1].handle));
  // An unknown handle is released without error, just as an unknown run is.
  EXPECT_TRUE(t.state->release_input("input-unknown"));
  // The second handle is still in the store, so the code below comes from the poisoned part and
  // not from a missing entry.
  DesktopStateTestAccess::poison(*t.state, Part::Inputs);
  EXPECT_EQ(t.state->release_input((*registered)[1].handle).error(), StateCode::InputStoreUnavailable);
}

// One kind of thing to find at the path. make is a plain function pointer, so the lambdas in the
// table can't capture anything; size is compared only when no refusal is expected.
struct OpenCase {
  const char* name;
  void (*make)(const std::filesystem::path& path);
  std::optional<StateCode> refusal;
  std::size_t size;
};

TEST(InputStore, OpensOnlyRegularFilesUpTo16MiB) {
  // The limit is inclusive: 16777216 bytes, which is 16 * 1024 * 1024, open and one more does not.
  // An ordinary open of a FIFO for reading waits for a writer, and none ever comes here, so the
  // FIFO rows would hang if the store opened its paths that way.
  const OpenCase cases[] = {
      {"exactly 16 MiB", [](const auto& p) { fixtures::write_file(p, 16777216); }, std::nullopt, 16777216},
      {"one byte more", [](const auto& p) { fixtures::write_file(p, 16777217); }, StateCode::InputTooLarge, 0},
      {"empty file", [](const auto& p) { fixtures::write_file(p, 0); }, std::nullopt, 0},
      {"a folder", [](const auto& p) { std::filesystem::create_directory(p); }, StateCode::InputUnreadable, 0},
      {"missing", [](const auto&) {}, StateCode::InputUnreadable, 0},
      {"a FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, StateCode::InputUnreadable, 0},
      {"a link to a FIFO",
       [](const auto& p) {
         // The path itself is a link, so the file type has to be judged on what the link leads to.
         ASSERT_EQ(::mkfifo((p.string() + ".fifo").c_str(), 0600), 0);
         std::filesystem::create_symlink(p.string() + ".fifo", p);
       },
       StateCode::InputUnreadable, 0},
      {"a link to a file",
       [](const auto& p) {
         // Links are followed to regular files, but the display name stays that of the link,
         // source.csv, not of its target.
         fixtures::write_file(p.string() + ".real", 5);
         std::filesystem::create_symlink(p.string() + ".real", p);
       },
       std::nullopt, 5},
      {"unreadable file",
       [](const auto& p) {
         fixtures::write_file(p, 3);
         // Root may read a file whatever its permission bits say, so the expected outcome depends
         // on the user running the test: 3 bytes for root, a refusal for others.
         std::filesystem::permissions(p, std::filesystem::perms::none);
       },
       geteuid() == 0 ? std::optional<StateCode>() : StateCode::InputUnreadable, 3},
  };
  for (const auto& c : cases) {
    TempDir dir;
    TestState t;
    const auto path = dir.path() / "source.csv";
    // Runs before the registration, though that does not need the file: the "missing" row
    // registers too and fails only on opening.
    c.make(path);
    auto registered = t.state->register_inputs(std::vector{path});
    ASSERT_TRUE(registered) << c.name;
    auto opened = t.state->open_input((*registered)[0].handle);
    if (c.refusal) {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(opened) << c.name;
      EXPECT_EQ(opened->display_name, "source.csv");
      EXPECT_EQ(opened->bytes.size(), c.size) << c.name;
    }
    EXPECT_TRUE(t.state->resolve_input_handle((*registered)[0].handle)) << c.name;  // the entry stays
  }
}

TEST(InputStore, AFileIsReadAsItIsNow) {
  TempDir dir;
  TestState t;
  const auto path = dir.path() / "s.csv";
  fixtures::write_file(path, 4);
  auto registered = t.state->register_inputs(std::vector{path});
  ASSERT_TRUE(registered);
  EXPECT_EQ(t.state->open_input((*registered)[0].handle)->bytes, "xxxx");
  // The same handle must now give the shorter content, so neither the bytes nor the size may be
  // remembered from the first opening.
  fixtures::write_file(path, 2);
  EXPECT_EQ(t.state->open_input((*registered)[0].handle)->bytes, "xx");
  std::filesystem::remove(path);
  // The handle is still known after its file is gone, so the answer differs from that for an
  // unknown handle on the next line.
  EXPECT_EQ(t.state->open_input((*registered)[0].handle).error(), StateCode::InputUnreadable);
  EXPECT_EQ(t.state->open_input("input-unknown").error(), StateCode::InputHandleUnknown);
}

TEST(InputStore, EveryByteIsReadWhateverTheSize) {
  // Around the read step and the limit, in patterned bytes so that a lost or repeated stretch shows.
  const std::size_t sizes[] = {(1u << 20) - 1, 1u << 20, (1u << 20) + 1, kMaxInputFileBytes - 4096, kMaxInputFileBytes};
  for (const std::size_t size : sizes) {
    TempDir dir;
    TestState t;
    const auto path = dir.path() / "s.csv";
    std::string bytes(size, '\0');
    // The letters run a, f, k and so on, repeating every 26 bytes. The i / 4099 term moves the
    // pattern on by one letter every 4099 bytes, so that stretches lying a multiple of 26 bytes
    // apart can be told from each other.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 31 + i / 4099) % 26);
    // The stream is a temporary, closed at the end of this statement, so the bytes are written out
    // before the file is opened below.
    std::ofstream(path, std::ios::binary) << bytes;
    auto registered = t.state->register_inputs(std::vector{path});
    ASSERT_TRUE(registered);
    auto opened = t.state->open_input((*registered)[0].handle);
    ASSERT_TRUE(opened) << size;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, up to 16 MiB each,
    // on a failure.
    EXPECT_TRUE(opened->bytes == bytes) << size;
  }
}

TEST(InputStore, AFileWhoseSizeSaysNothingIsReadToItsEnd) {
  // Kernel files are regular files of size 0 however much they hold.
  const std::filesystem::path path = "/proc/self/mountinfo";
  std::ifstream in(path, std::ios::binary);
  // Where the file can't be opened, as on a system without /proc, the test is skipped and does not
  // fail.
  if (!in) GTEST_SKIP() << "no " << path;
  TestState t;
  auto registered = t.state->register_inputs(std::vector{path});
  ASSERT_TRUE(registered);
  auto opened = t.state->open_input((*registered)[0].handle);
  ASSERT_TRUE(opened);
  // Read after the store's own reading; the two agree as long as the mount table does not change
  // in between.
  const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(opened->bytes, expected);
  EXPECT_GT(opened->bytes.size(), 15u);  // more than fits in the empty string's own room
}

TEST(InputStore, PoisonedPartsAnswerTheirCodes) {
  {
    TestState t;
    DesktopStateTestAccess::poison(*t.state, Part::Inputs);
    // Even an empty pick reports the poisoned part, where a healthy store would answer with an
    // empty list.
    EXPECT_EQ(t.state->register_inputs({}).error(), StateCode::InputStoreUnavailable);
    // The handle was never registered, yet the answer is not InputHandleUnknown: a store that
    // can't be read can't say what it holds.
    EXPECT_EQ(t.state->open_input("input-x").error(), StateCode::InputStoreUnavailable);
    EXPECT_EQ(t.state->resolve_input_handle("input-x").error(), StateCode::InputStoreUnavailable);
  }
  {
    TestState t;
    auto registered = t.state->register_inputs(paths(1));
    ASSERT_TRUE(registered);
    t.state->bind_run_inputs("run-1", {(*registered)[0].handle});
    // Poisons the list of runs and leaves the handles intact; a release needs both and answers
    // with the same code for either.
    DesktopStateTestAccess::poison(*t.state, Part::RunInputs);
    EXPECT_EQ(t.state->release_run_inputs("run-1").error(), StateCode::InputStoreUnavailable);
    t.state->bind_run_inputs("run-2", {});  // skipped silently
  }
}

}  // namespace
}  // namespace ledgrove::desktop

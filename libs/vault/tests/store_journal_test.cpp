// Reading the control journal back and recording acknowledgements.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ledgrove/contracts/run_events.hpp"
#include "ledgrove/vault/store.hpp"
#include "ledgrove/vault/vault.hpp"
#include "support/store_fixtures.hpp"
#include "support/vault_fixtures.hpp"
#include "store/bodies.hpp"
#include "store/locked.hpp"

namespace ledgrove::vault {
namespace {

using fixtures::code_of;
using contracts::RunEventKind;

// Stores event rows for run-1 directly in control_events and checks what the journal functions
// make of them. Because add bypasses the store's own writing path, a test can save bytes and
// columns that contradict each other. The members are public because lambdas in a test call add
// through a StoreJournalTest reference, which protected access would not allow from the derived
// test class.
class StoreJournalTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto opened = open_vault(dir_.path(), fixtures::test_key(), fixtures::recording_copier(copies_));
    ASSERT_TRUE(opened.has_value()) << opened.error().debug_text();
    vault_.emplace(std::move(*opened));
    // The rows written by add name run-1, so the run is stored before any test body starts.
    ASSERT_EQ(code_of(fixtures::insert_committed(vault(), fixtures::prepared_snapshot("run-1"))), std::nullopt);
  }
  Vault& vault() { return *vault_; }

  // Stores one event row with the given wire text (its canonical encoding by default).
  void add(std::uint64_t generation, std::uint64_t sequence, RunEventKind kind,
           std::optional<std::string> commitment = std::nullopt, std::optional<std::string> wire = std::nullopt,
           std::optional<std::string> column_commitment = std::nullopt) {
    // The event is built from the same arguments as the columns, so the row is consistent unless
    // wire or column_commitment overrides one side.
    contracts::RunEvent event{1, generation, sequence, kind, commitment};
    const std::string bytes = wire ? *wire : contracts::encode_run_event(event).value();
    // An omitted column_commitment means the column repeats the commitment of the event. It cannot
    // be used to store NULL beside an event that has one.
    const auto stored_commitment = column_commitment ? column_commitment : commitment;
    // The blob parameter only points at bytes, which stays alive until the statement has run under
    // the lock.
    auto done = locked(vault(), [&](Connection& c) -> VaultResult<std::int64_t> {
      return mapped(execute_statement(
          c,
          "INSERT INTO control_events(run_id, generation, sequence, kind, wire, result_commitment) "
          "VALUES ('run-1', ?1, ?2, ?3, ?4, ?5)",
          {SqlParameter::integer(static_cast<std::int64_t>(generation)),
           SqlParameter::integer(static_cast<std::int64_t>(sequence)), SqlParameter::text(contracts::spelling(kind)),
           SqlParameter::blob({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
           SqlParameter::optional_text(stored_commitment)}));
    });
    // A fatal failure in a helper ends only the helper, so the calling test carries on to its own
    // checks.
    ASSERT_TRUE(done.has_value()) << done.error().debug_text();
  }

  fixtures::TempDir dir_;
  fixtures::CopyCalls copies_;
  std::optional<Vault> vault_;
};

TEST_F(StoreJournalTest, PageLimit) {
  // A run with no events reads as an empty journal, and having nothing to acknowledge is a success
  // as well.
  EXPECT_EQ(read_control_journal(vault(), "run-1", 1, 1024).value().size(), 0u);
  EXPECT_FALSE(next_unacknowledged_control_event(vault(), "run-1", 1).value().has_value());
  // Sequences 0 to 1023 fill the limit exactly, which must still count as a complete read.
  for (std::uint64_t i = 0; i < 1024; ++i) add(1, i, i % 2 == 0 ? RunEventKind::Started : RunEventKind::Stopped);
  auto whole = read_control_journal(vault(), "run-1", 1, 1024);
  ASSERT_TRUE(whole.has_value()) << whole.error().debug_text();
  EXPECT_EQ(whole->size(), 1024u);
  EXPECT_EQ(whole->back().sequence, 1023u);
  // The journal now has 1025 rows for a limit of 1024. The reader reports the truncation instead
  // of returning the first 1024 events as if they were all.
  add(1, 1024, RunEventKind::Started);
  EXPECT_EQ(code_of(read_control_journal(vault(), "run-1", 1, 1024)), VaultErrorCode::ControlJournalTruncated);
  // Limits of 0 and 1025 lie just outside the accepted range of 1 to 1024, and a generation may
  // not be negative.
  EXPECT_EQ(code_of(read_control_journal(vault(), "run-1", 1, 0)), VaultErrorCode::InvalidSnapshot);
  EXPECT_EQ(code_of(read_control_journal(vault(), "run-1", 1, 1025)), VaultErrorCode::InvalidSnapshot);
  EXPECT_EQ(code_of(read_control_journal(vault(), "run-1", -1, 10)), VaultErrorCode::InvalidSnapshot);
}

TEST_F(StoreJournalTest, AcknowledgementsInOrder) {
  add(1, 0, RunEventKind::Started);
  add(1, 1, RunEventKind::Stopped);
  struct Step {
    const char* name;
    std::int64_t generation;
    std::int64_t sequence;
    std::optional<VaultErrorCode> expected;
  };
  // The steps share one journal, so their order matters. Sequence 1 is refused while 0 is open and
  // the same call is accepted at the end. Acknowledging 0 twice succeeds, so a caller may safely
  // repeat it. A negative sequence counts as invalid input, whereas one out of turn is a conflict.
  const std::vector<Step> steps = {
      {"1 while 0 is open", 1, 1, VaultErrorCode::RevisionConflict},
      {"a generation without events", 2, 0, VaultErrorCode::RevisionConflict},
      {"negative sequence", 1, -1, VaultErrorCode::InvalidSnapshot},
      {"0", 1, 0, std::nullopt},
      {"0 again", 1, 0, std::nullopt},
      {"then 1", 1, 1, std::nullopt},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(code_of(acknowledge_control_event(vault(), "run-1", s.generation, s.sequence)), s.expected);
  }
  auto events = read_control_journal(vault(), "run-1", 1, 10).value();
  ASSERT_EQ(events.size(), 2u);
  // An acknowledged event carries its own sequence number here, not the highest one acknowledged
  // so far.
  EXPECT_EQ(events[0].acknowledged_sequence, std::optional<std::uint64_t>(0));
  EXPECT_EQ(events[1].acknowledged_sequence, std::optional<std::uint64_t>(1));
  EXPECT_FALSE(next_unacknowledged_control_event(vault(), "run-1", 1).value().has_value());
}

TEST_F(StoreJournalTest, NextOpenEvent) {
  add(1, 0, RunEventKind::Started);
  add(1, 1, RunEventKind::Stopped);
  // With 0 acknowledged, the next open event has to be 1, and it comes back without an
  // acknowledged sequence.
  ASSERT_EQ(code_of(acknowledge_control_event(vault(), "run-1", 1, 0)), std::nullopt);
  auto next = next_unacknowledged_control_event(vault(), "run-1", 1);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->sequence, 1u);
  EXPECT_EQ((*next)->kind, RunEventKind::Stopped);
  EXPECT_FALSE((*next)->acknowledged_sequence.has_value());
  const auto wire = contracts::encode_run_event({1, 1, 1, RunEventKind::Stopped, std::nullopt}).value();
  // The stored bytes are handed back unchanged, equal to the canonical encoding that add wrote.
  EXPECT_EQ(std::string((*next)->wire.begin(), (*next)->wire.end()), wire);
}

TEST_F(StoreJournalTest, StoredBytesAreProved) {
  const std::string commitment(64, 'a');
  const std::string canonical = contracts::encode_run_event({1, 1, 0, RunEventKind::Started, std::nullopt}).value();
  struct Case {
    const char* name;
    std::function<void(StoreJournalTest&)> store;
  };
  // Each case stores a row at generation 1 and sequence 0 in which one thing is off. An added
  // space or another member order leaves the JSON meaning the same, so these two cases show that
  // the reader compares bytes with the canonical encoding and does not merely parse them.
  const std::vector<Case> cases = {
      {"extra white space", [&](StoreJournalTest& t) { t.add(1, 0, RunEventKind::Started, std::nullopt, canonical + " "); }},
      {"members in another order",
       [&](StoreJournalTest& t) {
         // The canonical form orders members by name; the same event with "version" first is not it.
         const std::string reordered = "{\"version\":1,\"generation\":1,\"kind\":\"started\",\"sequence\":0}";
         // If the canonical text had this order, the row would be valid and the case would prove
         // nothing.
         ASSERT_NE(reordered, canonical);
         t.add(1, 0, RunEventKind::Started, std::nullopt, reordered);
       }},
      {"commitment column differs",
       [&](StoreJournalTest& t) {
         // The event bytes carry a commitment of 64 times 'a' while the column gets 64 times 'b'.
         t.add(1, 0, RunEventKind::Completed, commitment, std::nullopt, std::string(64, 'b'));
       }},
      {"sequence column differs",
       [&](StoreJournalTest& t) {
         // The bytes are canonical in themselves but say sequence 5, while the column says 0.
         t.add(1, 0, RunEventKind::Started, std::nullopt,
               contracts::encode_run_event({1, 1, 5, RunEventKind::Started, std::nullopt}).value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same generation and sequence, so the row of the case before has to go
    // first.
    fixtures::exec_locked(vault(), "DELETE FROM control_events");
    c.store(*this);
    // Both ways of reading the journal must refuse the row, since a caller may use either one
    // alone.
    EXPECT_EQ(code_of(read_control_journal(vault(), "run-1", 1, 10)), VaultErrorCode::CorruptSnapshot);
    EXPECT_EQ(code_of(next_unacknowledged_control_event(vault(), "run-1", 1)), VaultErrorCode::CorruptSnapshot);
  }
}

}  // namespace
}  // namespace ledgrove::vault

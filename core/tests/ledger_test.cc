#include "storage/ledger.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "testutil.h"

namespace dovranel::ledger {
namespace {

namespace stdfs = std::filesystem;
using testutil::TempDir;

Id id_of(uint64_t n) { return Id::hash(as_bytes(fmt::format("path {}", n))); }
Id content(uint64_t n) { return Id::hash(as_bytes(fmt::format("content {}", n))); }

fs::ModFingerprint file_print(uint64_t n) {
  fs::ModFingerprint::File f;
  f.modified = fs::Timespec{1'700'000'000 + static_cast<int64_t>(n), static_cast<uint32_t>(n * 7)};
  f.size = n * 100;
  if (n % 2 == 0) f.mode = 0100644;
  if (n % 3 != 0) f.changed = fs::Timespec{1'700'000'100, 5};
  return fs::ModFingerprint{f};
}

Uuid uuid_of(uint64_t n) {
  Uuid u;
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(n + 3 * i);
  return u;
}

// Record `n`: every kind of fingerprint and origin turns up among the first few.
LedgerRecord record(uint64_t n) {
  LedgerRecord r;
  r.path = fmt::format("dir {}/file {}", n % 10, n);
  r.agreed = n % 4 == 1 ? Id() : content(n);
  r.seen = n % 5 == 2 ? Id::directory() : content(n + 1);
  switch (n % 4) {
    case 0: r.fingerprint = file_print(n); break;
    case 1: r.fingerprint = fs::ModFingerprint{fs::ModFingerprint::Missing{}}; break;
    case 2: r.fingerprint = fs::ModFingerprint{fs::ModFingerprint::Dir{}}; break;
    default: break;
  }
  r.origin = static_cast<Origin>(n % 6);
  if (n % 3 == 1) {
    r.written_for_peer = true;
    r.written_end = 1000 + n;
  }
  if (n % 7 >= 4) {
    r.sent = n % 7 == 4 ? Id() : content(n + 2);
    r.sent_acked = n % 2 == 0;
    r.sent_place = n % 7 == 6 ? kPlaceNotKnown : 2000 + n;
    if (n % 2 == 1 && n % 7 != 6) r.sent_event = LedgerRecord::SentEvent{uuid_of(n), content(n + 3)};
  }
  return r;
}

std::shared_ptr<Ledger> open(const Path& file) {
  Result<std::shared_ptr<Ledger>> l = Ledger::open_blocking(file);
  EXPECT_TRUE(l.ok()) << l.error().text();
  return l.ok() ? *l : nullptr;
}

std::map<Id, LedgerRecord> contents(const Ledger& l) {
  std::map<Id, LedgerRecord> out;
  for (auto& [id, r] : l.records()) out.emplace(id, r);
  return out;
}

uint64_t size_of(const Path& p) { return stdfs::file_size(p); }

void write_file(const Path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(Ledger, ReopenedItHoldsTheLastRecordOfEveryPath) {
  TempDir dir;
  const Path file = dir.path() / "state" / "root.ledger";
  std::map<Id, LedgerRecord> expected;
  {
    auto l = open(file);
    for (uint64_t n = 0; n < 40; ++n) {
      l->put(id_of(n), record(n));
      expected[id_of(n)] = record(n);
    }
    // Later changes of some paths replace their records; an erased path is gone.
    l->agree(id_of(3), record(3).path, content(99), Origin::Sent);
    expected[id_of(3)].agreed = content(99);
    expected[id_of(3)].origin = Origin::Sent;
    l->see(id_of(4), record(4).path, content(98), std::nullopt);
    expected[id_of(4)].seen = content(98);
    expected[id_of(4)].fingerprint.reset();
    // Other content seen there: what was written for the peer is not there any more.
    expected[id_of(4)].written_for_peer = false;
    expected[id_of(4)].written_end = 0;
    l->erase(id_of(5));
    expected.erase(id_of(5));
    // Nothing agreed and nothing there: no record is kept.
    l->see(id_of(1), record(1).path, Id(), fs::ModFingerprint{fs::ModFingerprint::Missing{}});
    expected.erase(id_of(1));
    l->see(id_of(1000), "never agreed", Id(), std::nullopt);
    ASSERT_OK(l->flush_blocking());
    EXPECT_EQ(contents(*l), expected);
  }
  auto again = open(file);
  EXPECT_EQ(contents(*again), expected);
  EXPECT_EQ(again->get(id_of(6)), record(6));
  EXPECT_EQ(again->get(id_of(5)), std::nullopt);
}

// Content written for the peer is noted until a check finds other content at the path; a note
// of a removal, which keeps a record of nothing, goes once the saved offset passes it.
TEST(Ledger, WrittenForThePeerLastsUntilOtherContentIsSeenOrTheOffsetPassesARemoval) {
  TempDir dir;
  const Path file = dir.path() / "l";
  const Id kept = id_of(1), edited = id_of(2), removed = id_of(3);
  const fs::ModFingerprint print = file_print(4);
  {
    auto l = open(file);
    l->see(kept, "kept", content(1), print);
    l->write_for_peer(kept, "kept", content(2), 10);
    l->write_for_peer(edited, "edited", content(3), 11);
    l->write_for_peer(removed, "removed", Id(), 12);
    // Seen again after the write: the same content keeps the note, other content ends it.
    l->see(kept, "kept", content(2), print);
    l->see(edited, "edited", content(4), print);
    EXPECT_TRUE(l->written_for_peer(kept, content(2)));
    EXPECT_FALSE(l->written_for_peer(kept, content(1)));
    EXPECT_FALSE(l->written_for_peer(edited, content(3)));
    EXPECT_FALSE(l->written_for_peer(edited, content(4)));
    EXPECT_TRUE(l->written_for_peer(removed, Id()));
    // Only a removal's note goes with the offset, and only once the offset has passed it.
    l->passed(removed, 11);
    l->passed(kept, 20);
    EXPECT_TRUE(l->written_for_peer(removed, Id()));
    EXPECT_TRUE(l->written_for_peer(kept, content(2)));
    ASSERT_OK(l->flush_blocking());
  }
  {
    auto l = open(file);
    EXPECT_TRUE(l->written_for_peer(kept, content(2)));
    EXPECT_EQ(l->get(kept)->fingerprint, print);
    EXPECT_TRUE(l->written_for_peer(removed, Id()));
    l->passed(removed, 12);
    EXPECT_EQ(l->get(removed), std::nullopt);
    ASSERT_OK(l->flush_blocking());
  }
  EXPECT_EQ(open(file)->size(), 2u);
  // A record without the note is written as records were before there was one.
  LedgerRecord plain = record(2), noted = record(2);
  noted.written_for_peer = true;
  const Bytes a = encode_put(id_of(2), plain), b = encode_put(id_of(2), noted);
  ASSERT_EQ(b.size(), a.size() + 9);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  // Nor does a sent state without its event.
  LedgerRecord sent = record(5), with_event = record(5);
  ASSERT_TRUE(sent.sent_event.has_value());
  sent.sent_event.reset();
  const Bytes c = encode_put(id_of(5), sent), d = encode_put(id_of(5), with_event);
  ASSERT_EQ(d.size(), c.size() + 32);
  EXPECT_TRUE(std::equal(c.begin(), c.end() - 1 - 16 - 1 - 8, d.begin()));
}

// A state sent from here is kept (across a reopen) until the journal moves its path on after
// its event: its place comes from its return or from an opening changelist that covers it once
// it is acknowledged; a removal sent keeps the record of a path that holds nothing. The event
// kept with a sent state lasts until it is acknowledged or comes back.
TEST(Ledger, SentStatesLastUntilTheJournalMovesTheirPathsOnAfterThem) {
  TempDir dir;
  const Path file = dir.path() / "l";
  const Id back = id_of(1), covered = id_of(2), unacked = id_of(3), removal = id_of(4);
  const LedgerRecord::SentEvent event{uuid_of(1), content(1)};
  auto l = open(file);
  for (const Id& id : {back, covered, unacked}) l->see(id, "p", content(1), std::nullopt);
  l->see(removal, "gone", content(1), std::nullopt);
  // Without a record nothing is kept (there is no path to keep it at).
  l->sent(id_of(9), content(1));
  EXPECT_EQ(l->get(id_of(9)), std::nullopt);
  for (const Id& id : {back, covered, unacked}) l->sent(id, content(2), event);
  l->sent(removal, Id(), event);
  l->see(removal, "gone", Id(), std::nullopt);
  EXPECT_TRUE(l->sent_here(removal, Id()));
  for (const Id& id : {back, covered}) l->sent_acknowledged(id, content(2));
  l->sent_acknowledged(unacked, content(3));  // not its sent state
  l->sent_came_back(back, content(2), 10);
  l->sent_covered(15);
  EXPECT_EQ(l->get(back)->sent_place, 10u);
  EXPECT_EQ(l->get(covered)->sent_place, 15u);
  EXPECT_EQ(l->get(unacked)->sent_place, kPlaceNotKnown);
  ASSERT_OK(l->flush_blocking());
  l = open(file);
  EXPECT_TRUE(l->get(back)->sent_acked);
  EXPECT_FALSE(l->get(unacked)->sent_acked);
  EXPECT_EQ(l->get(back)->sent_event, std::nullopt);
  EXPECT_EQ(l->get(covered)->sent_event, std::nullopt);
  EXPECT_EQ(l->get(unacked)->sent_event, event);
  EXPECT_EQ(l->get(removal)->sent_event, event);
  // Come back before its acknowledgement: taken, so not kept.
  l->sent_came_back(removal, Id(), 16);
  EXPECT_EQ(l->get(removal)->sent_event, std::nullopt);
  l->sent(removal, Id(), event);
  // Its own state coming back keeps it; another's change before its event keeps it; another's
  // change after its event forgets it.
  l->agree(back, "p", content(2), Origin::Sent, 10);
  l->agree(covered, "p", content(5), Origin::ForPeer, 12);
  l->agree(unacked, "p", content(5), Origin::ForPeer, 20);
  EXPECT_TRUE(l->sent_here(back, content(2)));
  EXPECT_TRUE(l->sent_here(covered, content(2)));
  EXPECT_TRUE(l->sent_here(unacked, content(2)));
  l->agree(back, "p", content(6), Origin::ForPeer, 11);
  l->agree(covered, "p", content(6), Origin::ForPeer, 15);
  EXPECT_FALSE(l->sent_here(back, content(2)));
  EXPECT_FALSE(l->sent_here(covered, content(2)));
  EXPECT_EQ(l->get(back)->sent, std::nullopt);
  // Without the journal's place nothing is forgotten.
  l->agree(removal, "gone", content(7), Origin::ForPeer);
  EXPECT_TRUE(l->sent_here(removal, Id()));
}

TEST(Ledger, UnchangedRecordsAreNotWrittenAgain) {
  TempDir dir;
  auto l = open(dir.path() / "l");
  l->put(id_of(1), record(1));
  l->see(id_of(1), record(1).path, record(1).seen, record(1).fingerprint);
  l->agree(id_of(1), record(1).path, record(1).agreed, record(1).origin);
  EXPECT_EQ(l->logged_records(), 1u);
}

// A path is settled at a content when the source of truth holds it there by an event and the
// path was last seen holding it at a known fingerprint; a path without a record is settled at
// nothing.
TEST(Ledger, SettledAtTellsAgreedAndSeenContent) {
  TempDir dir;
  auto l = open(dir.path() / "l");
  const Id x = content(1), y = content(2);
  const fs::ModFingerprint kDir{fs::ModFingerprint::Dir{}};
  struct Case {
    const char* what;
    Id agreed, seen;
    std::optional<fs::ModFingerprint> fingerprint;
    Origin origin;
    Id asked;
    bool settled;
  };
  const Case cases[] = {
      {"sent, seen", x, x, file_print(1), Origin::Sent, x, true},
      {"written for the peer, seen", x, x, file_print(1), Origin::ForPeer, x, true},
      {"another content", x, x, file_print(1), Origin::Sent, y, false},
      {"seen with other content", x, y, file_print(1), Origin::Sent, x, false},
      {"fingerprint not known", x, x, std::nullopt, Origin::ForPeer, x, false},
      {"made as a parent only", Id::directory(), Id::directory(), kDir, Origin::ParentForPeer,
       Id::directory(), false},
      {"a conflict copy", x, x, file_print(1), Origin::ConflictCopy, x, false},
      {"agreed under a local state that follows it", x, x, file_print(1), Origin::Overtaken, x,
       false},
      {"seen only", Id(), x, file_print(1), Origin::Seen, Id(), false},
  };
  uint64_t n = 0;
  for (const Case& c : cases) {
    const Id path = id_of(++n);
    l->put(path, LedgerRecord{fmt::format("p{}", n), c.agreed, c.seen, c.fingerprint, c.origin});
    EXPECT_EQ(l->settled_at(path, c.asked), c.settled) << c.what;
  }
  EXPECT_TRUE(l->settled_at(id_of(99), Id()));
  EXPECT_FALSE(l->settled_at(id_of(99), x));
}

// A crash while a record was being appended leaves a part of it at the end of the file: the
// ledger reads up to the last whole record, and what is appended next goes on after it.
TEST(Ledger, ATornTailIsCutBackToTheLastWholeRecord) {
  TempDir dir;
  const Path whole = dir.path() / "whole";
  {
    auto l = open(whole);
    for (uint64_t n = 0; n < 3; ++n) l->put(id_of(n), record(n));
    ASSERT_OK(l->flush_blocking());
  }
  const uint64_t two = [&] {
    TempDir d2;
    auto l = open(d2.path() / "l");
    for (uint64_t n = 0; n < 2; ++n) l->put(id_of(n), record(n));
    EXPECT_OK(l->flush_blocking());
    return size_of(d2.path() / "l");
  }();
  const uint64_t full = size_of(whole);
  struct Case {
    const char* what;
    uint64_t keep;       // bytes of the file kept
    int flip = -1;       // a byte of the last record flipped (from the end)
  };
  const Case cases[] = {
      {"cut within the length", two + 2},
      {"cut within the checksum", two + 6},
      {"cut within the body", full - 5},
      {"one byte short", full - 1},
      {"a damaged body", full, 3},
      {"a damaged length", full, static_cast<int>(full - two - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Path file = dir.path() / c.what;
    stdfs::copy_file(whole, file);
    stdfs::resize_file(file, c.keep);
    if (c.flip >= 0) {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(c.keep) - 1 - c.flip);
      char b = 0;
      f.read(&b, 1);
      f.seekp(static_cast<std::streamoff>(c.keep) - 1 - c.flip);
      b = static_cast<char>(b ^ 0x40);
      f.write(&b, 1);
    }
    {
      auto l = open(file);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->size(), 2u);
      EXPECT_EQ(l->get(id_of(2)), std::nullopt);
      EXPECT_EQ(size_of(file), two);
      l->put(id_of(7), record(7));
      ASSERT_OK(l->flush_blocking());
    }
    auto l = open(file);
    EXPECT_EQ(l->size(), 3u);
    EXPECT_EQ(l->get(id_of(1)), record(1));
    EXPECT_EQ(l->get(id_of(7)), record(7));
  }
}

TEST(Ledger, AHeaderCutShortIsANewLedgerAndAnotherFileIsRefused) {
  TempDir dir;
  const Path cut = dir.path() / "cut";
  write_file(cut, "DVLE");
  auto l = open(cut);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 0u);
  l->put(id_of(1), record(1));
  ASSERT_OK(l->flush_blocking());
  EXPECT_EQ(open(cut)->get(id_of(1)), record(1));

  const Path other = dir.path() / "other";
  write_file(other, "not a ledger at all");
  Result<std::shared_ptr<Ledger>> refused = Ledger::open_blocking(other);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("not a ledger"), std::string::npos) << refused.error().text();
}

// Many changes of few paths: the file is rewritten with one record per path from time to time,
// so it stays within a constant factor of what it records, and reads back the same.
TEST(Ledger, CompactionKeepsTheFileBoundedAndTheRecordsWhole) {
  TempDir dir;
  const Path file = dir.path() / "l";
  std::map<Id, LedgerRecord> expected;
  {
    auto l = open(file);
    for (uint64_t round = 0; round < 30; ++round) {
      for (uint64_t n = 0; n < 1000; ++n) {
        LedgerRecord r = record(n);
        r.agreed = content(round * 1000 + n);
        l->put(id_of(n), r);
        expected[id_of(n)] = r;
      }
      ASSERT_OK(l->flush_blocking());
      EXPECT_LE(l->logged_records(), 2 * 1000 + Ledger::kCompactSlack + 1000);
    }
    EXPECT_GE(l->compactions(), 3u);
  }
  auto l = open(file);
  EXPECT_EQ(contents(*l), expected);
  EXPECT_LE(l->logged_records(), 2 * 1000 + Ledger::kCompactSlack + 1000);
}

// A compaction frames and writes the records a piece at a time while changes go on from
// another thread: whatever was changed, added or erased meanwhile is in the file afterwards as
// it was last set.
TEST(Ledger, ChangesMadeWhileACompactionWritesAreKept) {
  TempDir dir;
  const Path file = dir.path() / "l";
  constexpr uint64_t kPaths = 12000;  // Several pieces of a compaction.
  std::map<Id, LedgerRecord> expected;
  uint64_t compactions = 0;
  {
    auto l = open(file);
    std::atomic<bool> done{false};
    std::thread flusher([&] {
      while (!done.load()) EXPECT_OK(l->flush_blocking());
    });
    for (uint64_t round = 0; round < 8; ++round) {
      for (uint64_t n = 0; n < kPaths; ++n) {
        const uint64_t path = (n * 7919 + round * 31) % kPaths;
        if ((n + round) % 11 == 0) {
          l->erase(id_of(path));
          expected.erase(id_of(path));
          continue;
        }
        LedgerRecord r = record(path);
        r.agreed = content(round * kPaths + path);
        l->put(id_of(path), r);
        expected[id_of(path)] = r;
      }
    }
    done = true;
    flusher.join();
    ASSERT_OK(l->flush_blocking());
    EXPECT_EQ(contents(*l), expected);
    compactions = l->compactions();
  }
  EXPECT_GE(compactions, 2u);
  EXPECT_EQ(contents(*open(file)), expected);
}

class LedgerWriter : public testutil::AsyncTest {};

TEST_F(LedgerWriter, FlushWaitsForTheBackgroundWriterAndGroupsChanges) {
  TempDir dir;
  const Path file = dir.path() / "l";
  std::shared_ptr<Ledger> l;
  run([&]() -> async_util::awaitable<void> {
    async_util::Executor ex = co_await async_util::current_executor();
    Result<std::shared_ptr<Ledger>> opened = Ledger::open_blocking(file, ex);
    CO_ASSERT_OK(opened);
    l = *opened;
    std::vector<async_util::JoinHandle<Status>> flushes;
    for (uint64_t n = 0; n < 200; ++n) {
      l->put(id_of(n), record(n));
      auto one = [l]() -> async_util::awaitable<Status> { co_return co_await l->flush(); };
      flushes.push_back(async_util::spawn(ex, std::move(one)));
    }
    CO_EXPECT_OK(co_await async_util::join_tasks(std::move(flushes)));
  });
  EXPECT_EQ(open(file)->size(), 200u);
}

// A change followed at once by a flush is written and flushed by the background round the change
// started, with no round of the flush's own (two rounds each before); the flush still returns
// only once the change is on disk. A background round that another thread of the runtime begins
// before the flush waits for it still leaves a round to the flush, so only the total is bounded.
TEST_F(LedgerWriter, AFlushRightAfterAChangeIsFlushedByTheRoundTheChangeStarted) {
  TempDir dir;
  const Path file = dir.path() / "l";
  constexpr uint64_t kChanges = 20;
  uint64_t rounds = 0;
  run([&]() -> async_util::awaitable<void> {
    async_util::Executor ex = co_await async_util::current_executor();
    Result<std::shared_ptr<Ledger>> opened = Ledger::open_blocking(file, ex);
    CO_ASSERT_OK(opened);
    std::shared_ptr<Ledger> l = *opened;
    for (uint64_t n = 1; n <= kChanges; ++n) {
      l->put(id_of(n), record(n));
      CO_EXPECT_OK(co_await l->flush());
    }
    rounds = l->write_rounds();
  });
  EXPECT_GE(rounds, kChanges);
  EXPECT_LT(rounds, 2 * kChanges);
  EXPECT_EQ(open(file)->size(), kChanges);
}

// Killed at any point, the ledger reads back whole: every change flushed before the kill is in
// it; a change made after the last flush is there or not, never half there.
TEST(Ledger, KilledBetweenWritesAndFlushesItReadsBackWhole) {
  TempDir dir;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    const Path file = dir.path() / fmt::format("l{}", run);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Result<std::shared_ptr<Ledger>> l = Ledger::open_blocking(file);
      if (!l.ok()) ::_exit(2);
      for (uint64_t n = 0;; ++n) {
        (*l)->put(id_of(n % 300), record(n));
        if (n % 7 == 0) {
          if (!(*l)->flush_blocking().ok()) ::_exit(3);
          const uint64_t done = n;
          if (::write(fds[1], &done, sizeof done) != sizeof done) ::_exit(4);
        }
      }
    }
    ::close(fds[1]);
    uint64_t last = 0;
    const int reports = 5 + run * 40;
    for (int i = 0; i < reports; ++i) ASSERT_EQ(::read(fds[0], &last, sizeof last), ssize_t(sizeof last));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    auto l = open(file);
    ASSERT_TRUE(l);
    // The last flushed record of every path is there, or a later one.
    for (uint64_t n = last >= 300 ? last - 299 : 0; n <= last; ++n) {
      std::optional<LedgerRecord> got = l->get(id_of(n % 300));
      ASSERT_TRUE(got.has_value()) << n;
      bool later = false;
      for (uint64_t m = n; m < n + 300 * 20 && !later; m += 300) later = *got == record(m);
      EXPECT_TRUE(later) << "path " << n % 300 << " lost its flushed record " << n;
    }
  }
}

}  // namespace
}  // namespace dovranel::ledger

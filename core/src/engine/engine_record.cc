/*
 * Holds the bookkeeping that the tasks of a root's engine share, and turns the ledger into the
 * state a run starts from. A new `FsSync` makes one pass over the ledger, which yields the index,
 * the agreed states for the slots and the removals to send again, and puts the notes of
 * directories made for the peer back into `RootState`. After that the tasks meet only through
 * small records, each behind its own mutex or atomic. Waiting tasks are woken by a notice or a
 * counter and then look at the guarded state again, so a wake-up by itself proves nothing.
 */
#include "engine/engine_record.h"

#include <utility>

namespace dovranel::syncfs {

namespace {

// True when `p` lies strictly below `dir`.
bool is_below(const Path& p, const Path& dir) {
  // Compares whole components, not text, so `a/bc` is not below `a/b`. Equal paths fail the length
  // test, which is what makes the relation strict.
  std::vector<Path> pc = components(p);
  std::vector<Path> dc = components(dir);
  if (pc.size() <= dc.size()) return false;
  for (size_t i = 0; i < dc.size(); ++i) {
    if (pc[i] != dc[i]) return false;
  }
  return true;
}

}  // namespace

bool RootState::reserve_kept(uint64_t bytes, uint64_t bound) {
  // A failed exchange reloads `now`, so the bound is tested again against the newest total and
  // concurrent callers cannot pass it together. With 70 held and a bound of 100, asking for 40
  // returns false and changes nothing, while asking for 30 fits exactly.
  uint64_t now = kept_bytes_.load();
  do {
    if (now + bytes > bound) return false;
  } while (!kept_bytes_.compare_exchange_weak(now, now + bytes));
  return true;
}

// The amount is not checked: give back just what `reserve_kept` granted, and once, or the unsigned
// total wraps.
void RootState::release_kept(uint64_t bytes) { kept_bytes_ -= bytes; }

bool RootState::note_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  return unreadable_.insert(path).second;
}

void RootState::forget_unreadable(const Path& path) {
  std::lock_guard g(mu_);
  unreadable_.erase(path);
}

bool RootState::note_not_empty(const Path& path) {
  std::lock_guard g(mu_);
  return not_empty_.insert(path).second;
}

void RootState::note_kept(const Path& dir) {
  std::lock_guard g(mu_);
  kept_.insert(dir);
}

void RootState::forget_kept(const Path& path) {
  std::lock_guard g(mu_);
  kept_.erase(path);
}

bool RootState::kept(const Path& path) {
  std::lock_guard g(mu_);
  return kept_.count(path) != 0;
}

void RootState::note_parent_for_peer(const Path& dir) {
  std::lock_guard g(mu_);
  // Creates the note or renews an old one. `made` is left as it was, so a directory made by an
  // earlier write still counts as made while this write looks at it.
  ParentForPeer& note = parents_for_peer_[dir];
  ++note.writes;
  note.noted = ++notes_;
}

uint64_t RootState::parent_notes_mark() {
  std::lock_guard g(mu_);
  return notes_;
}

// Pairs with `note_parent_for_peer`, one call for each noted write. Suppose two writes noted the
// directory: the first ends with `made` false, leaving one write and a note not made; the second
// ends with `made` true and the note stays, made. Had the second also ended with false, no write
// would be left and the note would go.
void RootState::end_parent_write(const Path& dir, bool made) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(dir);
  if (it == parents_for_peer_.end()) return;
  ParentForPeer& note = it->second;
  if (note.writes > 0) --note.writes;
  if (made) {
    note.made = true;
  } else if (note.writes == 0) {
    parents_for_peer_.erase(it);
  } else {
    note.made = false;
  }
}

void RootState::parent_removed(const Path& dir, uint64_t mark) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(dir);
  if (it == parents_for_peer_.end()) return;
  // A note newer than `mark` belongs to a write that came after the removal began. With a mark of
  // 5, a note numbered 6 whose write has already ended is kept, since that write may have put the
  // directory back.
  if (it->second.writes > 0) {
    it->second.made = false;
  } else if (it->second.noted <= mark) {
    parents_for_peer_.erase(it);
  }
}

RootState::ParentNote RootState::take_parent_for_peer(const Path& path, const Id& found) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(path);
  if (it == parents_for_peer_.end()) return ParentNote::None;
  // Copied first because the erasures below invalidate `it`.
  const bool made = it->second.made;
  if (found == Id::directory()) return ParentNote::Directory;
  if (found.is_zero()) {
    if (!made) return ParentNote::None;
    parents_for_peer_.erase(it);
    return ParentNote::Removed;
  }
  parents_for_peer_.erase(it);
  return ParentNote::None;
}

void RootState::forget_parent_for_peer(const Path& path) {
  std::lock_guard g(mu_);
  parents_for_peer_.erase(path);
}

bool RootState::made_for_peer(const Path& dir) {
  std::lock_guard g(mu_);
  auto it = parents_for_peer_.find(dir);
  return it != parents_for_peer_.end() && it->second.made;
}

bool RootState::noted_for_peer(const Path& dir) {
  std::lock_guard g(mu_);
  return parents_for_peer_.count(dir) != 0;
}

namespace {
std::set<persist::JournalKey> written_for_peer(const std::optional<persist::PersistHandle>& persist) {
  std::set<persist::JournalKey> out;
  if (!persist) return out;
  for (const auto& [key, end] : persist->snapshot().for_peer) out.insert(key);
  return out;
}
std::set<persist::JournalKey> sent_before(const std::optional<persist::PersistHandle>& persist) {
  std::set<persist::JournalKey> out;
  if (!persist) return out;
  // Both loops read one snapshot, so an event moving from unacknowledged to acknowledged meanwhile
  // cannot be missed by both.
  const persist::PersistState state = persist->snapshot();
  for (const auto& [key, count] : state.journal) out.insert(key);
  for (const auto& [key, place] : state.own_acked) out.insert(key);
  return out;
}
}  // namespace

// The results of the single ledger pass, gathered before any member is initialised, because
// several members, some of them const, are built from them.
struct FsSync::Start {
  PathTrie index;
  std::vector<std::pair<Id, Id>> agreed;
  std::vector<SendAgain> again;
};

FsSync::Start FsSync::start_from(const FsSyncArgs& args, const Changelist& first) {
  Start start;
  std::shared_ptr<ledger::Ledger> book = args.persist ? args.persist->ledger() : nullptr;
  if (!book) return start;
  const uint64_t offset = args.persist->snapshot().offset.index;
  // The ledger is told of passed notes, and the root's state of the parent notes, once the
  // ledger's lock is let go.
  std::vector<Id> passed;
  std::vector<Path> parents;
  std::vector<Id> withdrawn;
  book->for_each([&](const Id& id, const ledger::LedgerRecord& rec) {
    // With a saved offset of 40, a write whose event ends at 38 has been passed and its note can
    // go; one ending at 41 may still be brought again, so its note stays.
    if (rec.written_for_peer && rec.written_end <= offset) passed.push_back(id);
    if (rec.path.empty() || args.fs->excludes(rec.path)) return;
    // Recorded through another form of the path (another passphrase): not this path's record.
    if (path_blob(*args.fs, rec.path).id != id) return;
    // The fingerprint stands for the agreed content only: a path seen with anything else is
    // read again, and its state goes out from the agreed one.
    IndexRecord indexed;
    if (rec.fingerprint && rec.seen == rec.agreed) {
      indexed = IndexRecord{rec.fingerprint, rec.seen};
    } else {
      // Where nothing was seen, the agreed content is indexed instead, so the path keeps a record
      // that the walk can compare with what is there.
      indexed = IndexRecord{std::nullopt, rec.seen.is_zero() ? rec.agreed : rec.seen};
    }
    if (!is_default(indexed)) (void)start.index.set(rec.path, std::move(indexed));
    if (!rec.agreed.is_zero()) start.agreed.emplace_back(id, rec.agreed);
    // Picks removals that were sent, not acknowledged, and whose event is still on record. For a
    // removal of state A, a first changelist bringing B withdraws it; one that brings A, brings a
    // removal or does not name the path lets it go out again under its old `uuid`.
    if (args.push && rec.sent && rec.sent->is_zero() && !rec.sent_acked && rec.sent_event) {
      auto named = first.entries.find(id);
      if (named != first.entries.end() && !named->second.after.is_zero() &&
          named->second.after != rec.sent_event->before) {
        withdrawn.push_back(id);
      } else {
        start.again.push_back(
            SendAgain{id, rec.path, rec.sent_event->before, rec.sent_event->uuid});
      }
    }
    if (rec.origin == ledger::Origin::ParentForPeer && is_dir_id(rec.agreed) &&
        is_dir_id(rec.seen) && args.root) {
      parents.push_back(rec.path);
    }
  });
  for (const Id& id : passed) book->passed(id, offset);
  for (const Id& id : withdrawn) book->sent_withdrawn(id, Id());
  for (const Path& dir : parents) {
    // Taking the note and ending it at once leaves it made with no write counted. If `RootState`
    // still has the note from an earlier run, its count of writes comes out unchanged.
    args.root->note_parent_for_peer(dir);
    args.root->end_parent_write(dir, true);
  }
  return start;
}

FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex)
    : FsSync(args, first, std::move(ex), start_from(args, first)) {}

// Limits given as 0 become 1, since a semaphore without permits would let nothing start.
// `event_slots` is built from the `ledger` member, which must therefore stay declared before it.
FsSync::FsSync(const FsSyncArgs& args, const Changelist& first, async_util::Executor ex,
               Start start)
    : ns(args.ns),
      fs(args.fs),
      blob_store(args.blob_store),
      config(args.config),
      kvfs(args.kvfs),
      root(args.root),
      blob_sync(args.blob_sync),
      persist(args.persist),
      ledger(args.persist ? args.persist->ledger() : nullptr),
      push(args.push),
      pull(args.pull),
      tasks(args.tasks),
      clock(*args.clock),
      executor(std::move(ex)),
      path_index(std::move(start.index)),
      event_slots(first, args.client, start.agreed, ledger),
      for_peer_before(written_for_peer(args.persist)),
      own_before(sent_before(args.persist)),
      send_again(std::move(start.again)),
      check_permits(args.check_permits == 0 ? 1 : args.check_permits),
      hand_off_permits(args.hand_off_permits == 0 ? 1 : args.hand_off_permits),
      walk_queued(args.walk_queued == 0 ? 1 : args.walk_queued),
      entry_tasks(args.entry_tasks == 0 ? 1 : args.entry_tasks) {}

void PendingRescans::request(const Path& path) {
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    pending_.insert(path);
    any_ = true;
  }
  // Notified after the lock is released, so the woken loop does not run straight into it.
  changed_.notify_one();
}

void PendingRescans::stop() {
  {
    std::lock_guard g(mu_);
    // Never reset: later requests are dropped, and `requested` returns at once from here on.
    stopped_ = true;
    pending_ = PathLub();
    any_ = false;
  }
  changed_.notify_one();
}

bool PendingRescans::stopped() const {
  std::lock_guard g(mu_);
  return stopped_;
}

std::vector<Path> PendingRescans::take() {
  PathLub taken;
  {
    std::lock_guard g(mu_);
    // Only the swap happens under the lock; the list of paths is built afterwards, so `request` is
    // not held up by a large set.
    std::swap(taken, pending_);
    any_ = false;
  }
  return taken.paths();
}

size_t PendingRescans::size() const {
  std::lock_guard g(mu_);
  return pending_.paths().size();
}

// One waiter at a time (the rescan loop): a notice stored while it did not wait only makes it
// look again.
awaitable<void> PendingRescans::requested() {
  for (;;) {
    {
      // The guard's scope ends before the wait. Held across the suspension, the mutex would block
      // the very `request` or `stop` that is to wake this loop.
      std::lock_guard g(mu_);
      if (any_ || stopped_) co_return;
    }
    co_await changed_.notified();
  }
}

awaitable<void> PendingRescans::stop_asked() {
  while (!stopped()) co_await changed_.notified();
}

bool FsSync::begin_check(const Path& path, const std::string& reason) {
  std::lock_guard g(in_flight_mu_);
  // An entry without a reason means a check is running and no other is due. After a first call for
  // a path, calls with reasons "b" and "c" return false and leave only "c": many notices collapse
  // into one further check.
  auto [it, fresh] = in_flight_.try_emplace(path);
  if (!fresh) it->second = reason;
  return fresh;
}

std::optional<std::string> FsSync::end_check(const Path& path) {
  std::lock_guard g(in_flight_mu_);
  auto it = in_flight_.find(path);
  if (it == in_flight_.end()) return std::nullopt;
  // Takes the reason but leaves the entry when a further check is due, so the path stays claimed
  // between the two checks and no other worker can begin one. The next call finds no reason and
  // erases it.
  std::optional<std::string> again = std::exchange(it->second, std::nullopt);
  if (!again) in_flight_.erase(it);
  return again;
}

size_t FsSync::checks_in_flight() const {
  std::lock_guard g(in_flight_mu_);
  return in_flight_.size();
}

PendingEntries::PendingEntries() : changes_(async_util::watch<uint64_t>(0).first) {}

uint64_t PendingEntries::next_list() {
  std::lock_guard g(mu_);
  return next_list_++;
}

PendingEntries::Ticket PendingEntries::enter(const Id& after, uint64_t list) {
  std::lock_guard g(mu_);
  uint64_t key = next_key_++;
  // Entered without a path, so queries that count unknown paths already see it before `resolve`.
  items_.emplace(key, Item{std::nullopt, after, list});
  bump();
  return Ticket(this, key);
}

void PendingEntries::Ticket::resolve(const Path& path, const Id& after) {
  if (!owner_) return;
  std::lock_guard g(owner_->mu_);
  auto it = owner_->items_.find(key_);
  if (it == owner_->items_.end()) return;
  it->second.path = path;
  it->second.after = after;
  // Waiters look again: an entry that held them back while its path was unknown may turn out to
  // lie elsewhere.
  owner_->bump();
}

// Uses a plain pointer, so the `PendingEntries` must outlive its tickets; a moved-from ticket does
// nothing.
PendingEntries::Ticket::~Ticket() {
  if (!owner_) return;
  std::lock_guard g(owner_->mu_);
  auto it = owner_->items_.find(key_);
  if (it != owner_->items_.end()) {
    // Counted under the same lock as the erasure, so nobody sees the removal gone but not yet
    // counted.
    if (it->second.path && it->second.after.is_zero()) ++owner_->removals_ended_;
    owner_->items_.erase(it);
  }
  owner_->bump();
}

uint64_t PendingEntries::removals_ended() const {
  std::lock_guard g(mu_);
  return removals_ended_;
}

bool PendingEntries::deletions_below(const Path& dir) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (!item.after.is_zero()) continue;
    // An unknown path might prove to be below `dir`, so it counts as a hit; the wait is settled by
    // `resolve` or by the ticket's end.
    if (!item.path || is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::removing_below(const Path& dir) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.after.is_zero() && item.path && is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::earlier_below(const Path& dir, uint64_t list) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    // For list 7, an entry of list 6 counts while those of 7 and 8 do not, so a changelist is not
    // held back here by its own entries.
    if (item.list >= list) continue;
    if (!item.path || is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::writes_below(const Path& dir) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.after.is_zero()) continue;
    if (!item.path || is_below(*item.path, dir)) return true;
  }
  return false;
}

bool PendingEntries::directory_coming(const Path& path) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.after == Id::directory() && (!item.path || *item.path == path)) return true;
  }
  return false;
}

bool PendingEntries::removing(const Path& path) const {
  std::lock_guard g(mu_);
  for (const auto& [key, item] : items_) {
    if (item.after.is_zero() && item.path && *item.path == path) return true;
  }
  return false;
}

void PendingEntries::wake() {
  std::lock_guard g(mu_);
  bump();
}

// Reads the counter and then sends it plus one, which is why `mu_` must be held: two unguarded
// calls could send the same number.
void PendingEntries::bump() { changes_.send(changes_.borrow() + 1); }

}  // namespace dovranel::syncfs

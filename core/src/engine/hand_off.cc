/*
 * Keeps, for each path, the newest requested state apart from the state last handed on, and turns
 * a difference between them into one write event. A request passes from `run_most_recent_for`
 * through the path's runner to `hand_on_job`, which fixes the event's `before`, and on to
 * `deliver_job`, which repeats it on later clients. Callers and jobs share slots through `Maps`,
 * where a path is in at most one of `slots` and `settled`. Locks are taken in the order
 * `Maps::mu`, then the slot's `mu`, so a slot's lock must not be held when calling into `Maps`.
 */
#include "engine/hand_off.h"

#include <algorithm>
#include <set>
#include <utility>

namespace dovranel::syncfs {

namespace {

// `List` is a `std::vector<PathSlot::Delivered>`, const or not.
template <class List>
auto find_delivered(List& list, const Id& state) {
  // Gives the oldest match, since deliveries are appended at the end and one state can be listed
  // more than once.
  return std::find_if(list.begin(), list.end(),
                      [&state](const PathSlot::Delivered& d) { return d.state == state; });
}

}  // namespace

EventSlots::EventSlots(const Changelist& first, ClientOverlord client,
                       const std::vector<std::pair<Id, Id>>& agreed,
                       std::shared_ptr<ledger::Ledger> ledger)
    : maps_(std::make_shared<Maps>()), client_(std::move(client)), ledger_(std::move(ledger)) {
  maps_->settled.reserve(agreed.size());
  for (const auto& [path_id, state] : agreed) maps_->settled.insert_or_assign(path_id, Settled{state});
  for (const auto& [path_id, entry] : first.entries) {
    // Runs after the `agreed` loop so that a path named by both ends up with the changelist's
    // `after`. The last flag is `first`, which `awaits_first` reports until the entry is decided
    // or a state is recorded.
    maps_->settled.insert_or_assign(path_id, Settled{entry.after, false, false, true});
  }
}

std::shared_ptr<PathSlot> EventSlots::Maps::find(const Id& path_id, bool make) {
  std::lock_guard g(mu);
  auto it = slots.find(path_id);
  if (it != slots.end()) return it->second;
  auto kept = settled.find(path_id);
  if (kept == settled.end() && !make) return nullptr;
  auto slot = std::make_shared<PathSlot>(kept == settled.end() ? Id() : kept->second.state);
  if (kept != settled.end()) {
    slot->newest_local = kept->second.local;
    slot->newest_first = kept->second.first;
    // `known_to_peer` looks the newest state up in `sent`, so the flag becomes an entry again;
    // older sent states are not restored.
    if (kept->second.sent) slot->sent.push_back(kept->second.state);
    settled.erase(kept);
  }
  slots.emplace(path_id, slot);
  return slot;
}

void EventSlots::Maps::settle(const Id& path_id) {
  std::lock_guard g(mu);
  auto it = slots.find(path_id);
  // Only the map holds it (a new holder needs `mu`): no hand-off job, no caller.
  if (it == slots.end() || it->second.use_count() != 1) return;
  PathSlot& slot = *it->second;
  Settled kept;
  {
    // This inner scope must end before `slots.erase` below, which destroys the slot together with
    // this mutex.
    std::lock_guard sg(slot.mu);
    // A hand-off that never got scheduled (a cancelled call), or deliveries still to come back.
    if (slot.handed_on != slot.newest || !slot.unreturned.empty()) return;
    kept.state = slot.newest;
    kept.local = slot.newest_local;
    kept.first = slot.newest_first;
    kept.sent = std::find(slot.sent.begin(), slot.sent.end(), slot.newest) != slot.sent.end();
  }
  slots.erase(it);
  settled.insert_or_assign(path_id, kept);
}

EventSlots::Use::Use(std::shared_ptr<Maps> maps, const Id& path_id, bool make)
    : maps_(std::move(maps)), path_id_(path_id), slot_(maps_->find(path_id, make)) {}

EventSlots::Use::~Use() { reset(); }

void EventSlots::Use::reset() {
  if (!slot_) return;
  // The reference has to go before `settle`, which does nothing unless the map's own is the only
  // one left.
  slot_.reset();
  maps_->settle(path_id_);
}

EventSlots::Use EventSlots::find(const Id& path_id, bool make) const {
  return Use(maps_, path_id, make);
}

size_t EventSlots::slots_in_use() const {
  std::lock_guard g(maps_->mu);
  return maps_->slots.size();
}

void EventSlots::assume_from_peer(const Id& path_id, const Id& state) {
  Use slot = find(path_id, true);
  // Declared after the `Use`, so it is released first: the `Use` destructor may call `settle`,
  // which locks this same non-recursive mutex. The other methods here keep the same order.
  std::lock_guard g(slot->mu);
  slot->handed_on = state;
  slot->newest = state;
  slot->newest_local = false;
  slot->newest_first = false;
}

std::optional<Id> EventSlots::newest(const Id& path_id) const {
  // A settled path answers too, as its slot is made again for the call; only a path in neither map
  // gives nothing.
  Use slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  return slot->newest;
}

bool EventSlots::take_returning(const Id& path_id, const Id& state) {
  Use slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  auto it = find_delivered(slot->unreturned, state);
  if (it == slot->unreturned.end()) return false;
  // Erases from the front through the oldest match. With A, B, A waiting, a returning B leaves the
  // last A, while a returning A leaves B, A.
  slot->unreturned.erase(slot->unreturned.begin(), it + 1);
  return true;
}

namespace {

// The deliveries of `slot` that the source of truth may have taken before the journal index
// `end`. Takes the slot's lock; the client is asked without it.
std::set<Uuid> taken_before_end(PathSlot& slot, uint64_t end) {
  std::vector<PathSlot::Delivered> delivered;
  {
    std::lock_guard g(slot.mu);
    // Works on a copy, because `taken_from` is called without the lock and the list may change
    // meanwhile.
    delivered.assign(slot.unreturned.begin(), slot.unreturned.end());
  }
  std::set<Uuid> taken;
  for (const PathSlot::Delivered& d : delivered) {
    // Not given to a client yet: it has not gone out.
    if (!d.client) continue;
    std::optional<uint64_t> from = d.client->taken_from(d.uuid);
    // The bound is strict: with `end` 5, a delivery from 4 counts as taken and one from 5 does
    // not. An unknown position, 0, counts as taken for every `end` above 0.
    if (from && *from < end) taken.insert(d.uuid);
  }
  return taken;
}

}  // namespace

bool EventSlots::returning(const Id& path_id, const Id& state,
                           std::optional<uint64_t> taken_before) const {
  Use slot = find(path_id);
  if (!slot) return false;
  std::set<Uuid> taken;
  // Must come before the lock below, as `taken_before_end` takes the same mutex itself.
  if (taken_before) taken = taken_before_end(*slot, *taken_before);
  std::lock_guard g(slot->mu);
  return std::any_of(slot->unreturned.begin(), slot->unreturned.end(),
                     [&](const PathSlot::Delivered& d) {
                       return d.state == state && !taken.contains(d.uuid);
                     });
}

void EventSlots::forget_returning_before(const Id& path_id, uint64_t end) {
  Use slot = find(path_id);
  if (!slot) return;
  const std::set<Uuid> taken = taken_before_end(*slot, end);
  std::lock_guard g(slot->mu);
  // Matches by uuid, not by state or position, so a delivery added since the set was built stays,
  // even one of an equal state.
  std::erase_if(slot->unreturned,
                [&taken](const PathSlot::Delivered& d) { return taken.contains(d.uuid); });
}

bool EventSlots::to_be_sent(const Id& path_id, const Id& state, const Id& other) const {
  Use slot = find(path_id);
  // With nothing known of the path, its event would start from the zero state, so only a non-zero
  // `other` differs from that `before`.
  if (!slot) return !other.is_zero();
  std::lock_guard g(slot->mu);
  if (slot->handed_on == other) return false;
  // Read by no check yet: the next one hands it on.
  if (slot->newest != state) return true;
  // With `handed_on` A and a local `newest` B, asking for B with `other` C gives true; once the
  // job has moved `handed_on` to B it gives false.
  return slot->newest_local && slot->handed_on != state;
}

bool EventSlots::from_peer(const Id& path_id, const Id& state) const {
  Use slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  return slot->newest == state && !slot->newest_local;
}

bool EventSlots::awaits_first(const Id& path_id) const {
  Use slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  return slot->newest_first;
}

void EventSlots::first_decided(const Id& path_id) {
  Use slot = find(path_id);
  if (!slot) return;
  std::lock_guard g(slot->mu);
  slot->newest_first = false;
}

void EventSlots::entry_decided(const Id& path_id, uint64_t end, bool replaced) const {
  std::optional<ClientRef> c = client_.current();
  // Both having no published client and a published null pointer end here without a call.
  if (c && *c) (*c)->entry_decided(path_id, end, replaced);
}

std::optional<Id> EventSlots::known_to_peer(const Id& path_id) const {
  Use slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  if (slot->newest.is_zero()) return std::nullopt;
  // `unreturned` is tested apart from `sent`, because a state stays in `sent` after its event has
  // come back.
  if (slot->newest_local &&
      find_delivered(slot->unreturned, slot->newest) != slot->unreturned.end()) {
    return std::nullopt;
  }
  if (slot->newest_local &&
      std::find(slot->sent.begin(), slot->sent.end(), slot->newest) == slot->sent.end()) {
    return std::nullopt;  // read here, not handed on yet
  }
  return slot->newest;
}

awaitable<void> EventSlots::run_most_recent_for(Id path_id, Id new_id, bool deliver) {
  return run_most_recent_for(path_id, new_id, deliver, std::vector<db::BlobHold>());
}

awaitable<void> EventSlots::run_most_recent_for(Id path_id, Id new_id, bool deliver,
                                                std::vector<db::BlobHold> holds) {
  Use slot = find(path_id, true);
  {
    std::lock_guard g(slot->mu);
    // Cleared before the comparison, so that requesting the seeded state again also ends the wait
    // for the first entry.
    slot->newest_first = false;
    // `newest_local` stays as it was: a state written for the peer and then read back by a check
    // still counts as the peer's, and no event is sent.
    if (slot->newest == new_id) co_return;
    slot->newest = new_id;
    slot->newest_local = deliver;
  }
  // The holds go with the job: until its event is acknowledged, or it is overtaken. A job that
  // has run settles the slot once it lets it go (an overtaken one leaves that to the newer).
  auto job = [held = slot.shared(), maps = std::weak_ptr<Maps>(maps_), client = client_, new_id,
              deliver, path_id, book = ledger_,
              holds = std::move(holds)]() mutable -> awaitable<void> {
    // Moved out of the closure, since a reference left there would keep `settle` from ever finding
    // the map as the only holder.
    std::shared_ptr<PathSlot> mine = std::move(held);
    co_await hand_on_job(std::move(mine), client, new_id, deliver, path_id, book);
    // The maps are held weakly, so a job that outlives the run does not keep them alive and skips
    // settling once they are gone.
    if (std::shared_ptr<Maps> m = maps.lock()) m->settle(path_id);
  };
  co_await slot->runner.run(std::move(job));
}

namespace {

// Delivers `Write {path_id, old, new_id}` as the event `uuid` through `client`, repeated on later
// clients until it is acknowledged.
awaitable<void> deliver_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id path_id,
                            Id old, Id new_id, Uuid uuid) {
  auto op = [slot, path_id, old, new_id, uuid](ClientRef c) -> awaitable<Status> {
    {
      std::lock_guard g(slot->mu);
      for (PathSlot::Delivered& d : slot->unreturned) {
        // Only the first client is stored; a retry on a later one leaves it, so `taken_from` keeps
        // being asked of the client that first got the event. If the entry has already been
        // dropped, the delivery still goes on.
        if (d.uuid == uuid && !d.client) d.client = c;
      }
    }
    // Built afresh for each attempt, because the call below moves it away.
    EventKind kind{Write{path_id, old, new_id}};
    co_return co_await c->deliver_event(std::move(kind), uuid);
  };
  co_await client.retry("sending event", op);
}

}  // namespace

awaitable<void> EventSlots::send_again(Id path_id, Id before, Id state, Uuid uuid,
                                       std::vector<db::BlobHold> holds) {
  Use slot = find(path_id, true);
  {
    std::lock_guard g(slot->mu);
    // Puts the slot in the state `hand_on_job` would have left, so the next local change is sent
    // with this `state` as its `before`.
    slot->handed_on = state;
    slot->newest = state;
    slot->newest_local = true;
    slot->newest_first = false;
    slot->sent.push_back(state);
    if (slot->sent.size() > kSentKept) slot->sent.erase(slot->sent.begin());
    slot->unreturned.push_back(PathSlot::Delivered{state, uuid, nullptr, true});
    if (slot->unreturned.size() > kSentKept) slot->unreturned.erase(slot->unreturned.begin());
  }
  auto job = [held = slot.shared(), maps = std::weak_ptr<Maps>(maps_), client = client_, path_id,
              before, state, uuid, holds = std::move(holds)]() mutable -> awaitable<void> {
    std::shared_ptr<PathSlot> mine = std::move(held);
    // Goes straight to `deliver_job`: `handed_on` already equals `state`, so `hand_on_job` would
    // return without sending, and it would also make a new uuid.
    co_await deliver_job(std::move(mine), client, path_id, before, state, uuid);
    if (std::shared_ptr<Maps> m = maps.lock()) m->settle(path_id);
  };
  co_await slot->runner.run(std::move(job));
}

bool EventSlots::sent_again(const Id& path_id, const Id& state) const {
  Use slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  // Turns false once the delivery is taken out of `unreturned`, whether it came back or was
  // forgotten.
  return std::any_of(slot->unreturned.begin(), slot->unreturned.end(),
                     [&](const PathSlot::Delivered& d) { return d.again && d.state == state; });
}

awaitable<void> hand_on_job(std::shared_ptr<PathSlot> slot, ClientOverlord client, Id new_id,
                            bool deliver, Id path_id, std::shared_ptr<ledger::Ledger> ledger) {
  // One uuid per hand-off, kept across the overlord's retries.
  const Uuid uuid = Uuid::new_v4();
  Id old;
  {
    std::lock_guard g(slot->mu);
    // Reading the old state and storing the new one under one lock chains the events. If A was
    // handed on and B is overtaken by C, the job for C gets A here and sends A to C.
    old = std::exchange(slot->handed_on, new_id);
    if (old != new_id && deliver) {
      slot->sent.push_back(new_id);
      if (slot->sent.size() > kSentKept) slot->sent.erase(slot->sent.begin());
      // Recorded before the event goes out, so that its return finds it; the client stays null
      // until `deliver_job` gives it to one.
      slot->unreturned.push_back(PathSlot::Delivered{new_id, uuid, nullptr});
      if (slot->unreturned.size() > kSentKept) slot->unreturned.erase(slot->unreturned.begin());
    }
  }
  // A path that went from A to B and back to A before B's turn came has nothing to send. Without
  // `deliver`, moving `handed_on` was the whole job, and the next event starts from the peer's
  // state.
  if (old == new_id || !deliver) co_return;
  // A restart tells by it that the state, coming back, is this machine's own (the client has
  // it on disk before the event goes out).
  if (ledger) {
    std::optional<ledger::LedgerRecord::SentEvent> event;
    // Keeps the uuid and the `before`, which `send_again` needs to repeat the same event.
    if (new_id.is_zero()) event = ledger::LedgerRecord::SentEvent{uuid, old};
    ledger->sent(path_id, new_id, event);
  }
  co_await deliver_job(std::move(slot), std::move(client), path_id, old, new_id, uuid);
}

}  // namespace dovranel::syncfs

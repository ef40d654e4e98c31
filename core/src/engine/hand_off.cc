#include "engine/hand_off.h"

#include <algorithm>
#include <set>
#include <utility>

namespace dovranel::syncfs {

namespace {

// `List` is a `std::vector<PathSlot::Delivered>`, const or not.
template <class List>
auto find_delivered(List& list, const Id& state) {
  return std::find_if(list.begin(), list.end(),
                      [&state](const PathSlot::Delivered& d) { return d.state == state; });
}

}  // namespace

EventSlots::EventSlots(const Changelist& first, ClientOverlord client,
                       std::unordered_map<Id, Id> agreed, std::shared_ptr<ledger::Ledger> ledger)
    : seeds_(std::move(agreed)), client_(std::move(client)), ledger_(std::move(ledger)) {
  for (const auto& [path_id, entry] : first.entries) {
    // A path whose seed is that state already gets the same slot when it is first used.
    auto seed = seeds_.find(path_id);
    if (seed != seeds_.end() && seed->second == entry.after) continue;
    slots_[path_id] = std::make_shared<PathSlot>(entry.after);
    seeds_.erase(path_id);
  }
}

std::shared_ptr<PathSlot> EventSlots::find(const Id& path_id, bool make) const {
  std::lock_guard g(mu_);
  auto it = slots_.find(path_id);
  if (it != slots_.end()) return it->second;
  auto seed = seeds_.find(path_id);
  if (seed == seeds_.end() && !make) return nullptr;
  const Id state = seed == seeds_.end() ? Id() : seed->second;
  if (seed != seeds_.end()) seeds_.erase(seed);
  std::shared_ptr<PathSlot>& s = slots_[path_id];
  s = std::make_shared<PathSlot>(state);
  return s;
}

void EventSlots::assume_from_peer(const Id& path_id, const Id& state) {
  std::shared_ptr<PathSlot> slot = find(path_id, true);
  std::lock_guard g(slot->mu);
  slot->handed_on = state;
  slot->newest = state;
  slot->newest_local = false;
}

std::optional<Id> EventSlots::newest(const Id& path_id) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  return slot->newest;
}

bool EventSlots::take_returning(const Id& path_id, const Id& state) {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  auto it = find_delivered(slot->unreturned, state);
  if (it == slot->unreturned.end()) return false;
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
    delivered.assign(slot.unreturned.begin(), slot.unreturned.end());
  }
  std::set<Uuid> taken;
  for (const PathSlot::Delivered& d : delivered) {
    // Not given to a client yet: it has not gone out.
    if (!d.client) continue;
    std::optional<uint64_t> from = d.client->taken_from(d.uuid);
    if (from && *from < end) taken.insert(d.uuid);
  }
  return taken;
}

}  // namespace

bool EventSlots::returning(const Id& path_id, const Id& state,
                           std::optional<uint64_t> taken_before) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::set<Uuid> taken;
  if (taken_before) taken = taken_before_end(*slot, *taken_before);
  std::lock_guard g(slot->mu);
  return std::any_of(slot->unreturned.begin(), slot->unreturned.end(),
                     [&](const PathSlot::Delivered& d) {
                       return d.state == state && !taken.contains(d.uuid);
                     });
}

void EventSlots::forget_returning_before(const Id& path_id, uint64_t end) {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return;
  const std::set<Uuid> taken = taken_before_end(*slot, end);
  std::lock_guard g(slot->mu);
  std::erase_if(slot->unreturned,
                [&taken](const PathSlot::Delivered& d) { return taken.contains(d.uuid); });
}

bool EventSlots::to_be_sent(const Id& path_id, const Id& state, const Id& other) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return !other.is_zero();
  std::lock_guard g(slot->mu);
  if (slot->handed_on == other) return false;
  // Read by no check yet: the next one hands it on.
  if (slot->newest != state) return true;
  return slot->newest_local && slot->handed_on != state;
}

bool EventSlots::from_peer(const Id& path_id, const Id& state) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
  return slot->newest == state && !slot->newest_local;
}

void EventSlots::entry_decided(const Id& path_id, uint64_t end, bool replaced) const {
  std::optional<ClientRef> c = client_.current();
  if (c && *c) (*c)->entry_decided(path_id, end, replaced);
}

std::optional<Id> EventSlots::known_to_peer(const Id& path_id) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return std::nullopt;
  std::lock_guard g(slot->mu);
  if (slot->newest.is_zero()) return std::nullopt;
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
  std::shared_ptr<PathSlot> slot = find(path_id, true);
  {
    std::lock_guard g(slot->mu);
    if (slot->newest == new_id) co_return;
    slot->newest = new_id;
    slot->newest_local = deliver;
  }
  // The holds go with the job: until its event is acknowledged, or it is overtaken.
  auto job = [slot, client = client_, new_id, deliver, path_id, book = ledger_,
              holds = std::move(holds)]() -> awaitable<void> {
    co_await hand_on_job(slot, client, new_id, deliver, path_id, book);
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
        if (d.uuid == uuid && !d.client) d.client = c;
      }
    }
    EventKind kind{Write{path_id, old, new_id}};
    co_return co_await c->deliver_event(std::move(kind), uuid);
  };
  co_await client.retry("sending event", op);
}

}  // namespace

awaitable<void> EventSlots::send_again(Id path_id, Id before, Id state, Uuid uuid,
                                       std::vector<db::BlobHold> holds) {
  std::shared_ptr<PathSlot> slot = find(path_id, true);
  {
    std::lock_guard g(slot->mu);
    slot->handed_on = state;
    slot->newest = state;
    slot->newest_local = true;
    slot->sent.push_back(state);
    if (slot->sent.size() > kSentKept) slot->sent.erase(slot->sent.begin());
    slot->unreturned.push_back(PathSlot::Delivered{state, uuid, nullptr, true});
    if (slot->unreturned.size() > kSentKept) slot->unreturned.erase(slot->unreturned.begin());
  }
  auto job = [slot, client = client_, path_id, before, state, uuid,
              holds = std::move(holds)]() -> awaitable<void> {
    co_await deliver_job(slot, client, path_id, before, state, uuid);
  };
  co_await slot->runner.run(std::move(job));
}

bool EventSlots::sent_again(const Id& path_id, const Id& state) const {
  std::shared_ptr<PathSlot> slot = find(path_id);
  if (!slot) return false;
  std::lock_guard g(slot->mu);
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
    old = std::exchange(slot->handed_on, new_id);
    if (old != new_id && deliver) {
      slot->sent.push_back(new_id);
      if (slot->sent.size() > kSentKept) slot->sent.erase(slot->sent.begin());
      slot->unreturned.push_back(PathSlot::Delivered{new_id, uuid, nullptr});
      if (slot->unreturned.size() > kSentKept) slot->unreturned.erase(slot->unreturned.begin());
    }
  }
  if (old == new_id || !deliver) co_return;
  // A restart tells by it that the state, coming back, is this machine's own (the client has
  // it on disk before the event goes out).
  if (ledger) {
    std::optional<ledger::LedgerRecord::SentEvent> event;
    if (new_id.is_zero()) event = ledger::LedgerRecord::SentEvent{uuid, old};
    ledger->sent(path_id, new_id, event);
  }
  co_await deliver_job(std::move(slot), std::move(client), path_id, old, new_id, uuid);
}

}  // namespace dovranel::syncfs

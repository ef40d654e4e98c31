// The exchange of blobs with the peer of one data connection (`BlobSync`), and the blob transfers
// of a synchronised root that outlive any single connection (`BlobSyncOverlord`).
//
// `BlobSync` (one per connection, both ends run the same code):
//  - `acquire` fetches a blob this end lacks: it asks the peer (`RequestBlob`) and completes once
//    the blob has arrived, been verified against its `Id` and saved in the local store;
//  - `prepush` announces a stored blob to the peer and transmits it;
//  - `receive` takes every incoming `BlobMessage` of the connection; the peer's questions
//    (`DoYouHaveBlob`) are answered from the store, its requests are served in parts of
//    `kPartSize` bytes, its parts are collected, checked and saved;
//  - the parts of one blob go out together: transmissions send one after another, requests in
//    the order they arrived, so a peer fetching a long file's chunks in order gets the first
//    whole first and can write it while the next ones travel;
//  - each end remembers which blobs the peer keeps (it said so, announced them in a prepush, or
//    received them whole from this end) and stops or skips sending those; the parts of a blob
//    the peer sent otherwise do not count, as an end does not keep the chunks it pushes from
//    its files. Only the latest `kPeerHasRemembered` or more of them are remembered: an older
//    one is asked about or sent again.
// Incoming parts are untrusted: a part is refused when it overlaps another part of the same
// blob, lies beyond the blob's announced length, carries data without a length, or announces a
// length different from the one already announced; a declared length never allocates anything
// by itself; the bytes held for incomplete blobs are bounded (`BlobSyncArgs::max_partial_bytes`)
// and a blob that would exceed the bound is dropped; assembled bytes are saved only when they
// hash to the blob's `Id`. Refused or dropped blobs fail the local fetches waiting for them,
// with an error of kind `Permanent` for bad data (a refused part, a hash mismatch) and a
// transient one when only the bound on incomplete blobs was reached.
// The incoming messages under way are bounded too (`BlobSyncArgs::max_intake_bytes`): beyond
// that, `receive` waits, which holds the peer back at the connection.
// A request this end cannot serve is answered with `NoIDoNotHaveBlob`, which fails the peer's
// fetches of that blob instead of leaving them waiting. Over a store that drops blobs (a
// client's root, `db::HoldingBlobStore`), a fetch sends `NoIDoNotHaveBlob` before its
// `RequestBlob`: the peer may still take this end to have the blob (it was told so, or sent it
// whole) and would ignore the request.
//
// `BlobSyncOverlord` (one per root): runs "acquire", "push_and_commit" and "direct_load" against
// the current connection's `BlobSync`; a failed attempt is logged ("Error with {}: {}") and
// started again on the next connection, an attempt running on an older connection is cancelled
// and restarted when a newer `BlobSync` is published. Two semaphores bound the pushes and the
// loads under way.
//
// Threads: every object here may be used from any thread and executor; copies share state.
// The pushes and loads of a `BlobSyncOverlord` are tasks of its own group, which `stop` ends and
// waits for. Background work of a `BlobSync` runs as detached tasks; failures of those tasks
// are logged
// (labels "Blob message", "Blob request", "Prepush request") and affect nothing else.
//
// Cancellation: a cancelled `acquire` leaves its request with the peer (the blob may still
// arrive and be saved); its registration is dropped when the blob arrives or the connection
// ends. A cancelled `receive` queues nothing. A cancelled `prepush` may have sent the
// announcement only. A cancelled `BlobSyncOverlord::acquire` or load task stops its current
// attempt; a cancelled push task stops too and gives its permit back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "storage/db.h"
#include "base/hash.h"
#include "storage/kvfs.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::syncblob {

using async_util::awaitable;

inline constexpr std::string_view kTarget = "dovranel::syncblob";
// Blobs travel in parts of this many bytes (the last part shorter).
inline constexpr uint64_t kPartSize = 65536;
// The `total_length` of a prepush announcement: no length known yet.
inline constexpr uint64_t kNoLength = UINT64_MAX;
// How many of the blobs the peer keeps one end remembers at least (at most twice as many).
inline constexpr size_t kPeerHasRemembered = 16384;
// Default bound of the bytes held for incomplete incoming blobs of one connection.
inline constexpr uint64_t kDefaultMaxPartialBytes = 256ull << 20;
// Default bound of the bytes of incoming messages of one connection under way at once.
inline constexpr uint64_t kDefaultMaxIntakeBytes = 16ull << 20;

// The sending end of a data connection's outgoing queue.
using MessageSender = async_util::Sender<prot::ProtocolMessage>;
// An incoming blob message as the connection delivers it.
using SharedBlobMessage = std::shared_ptr<const prot::BlobMessage>;

class BlobSync;
class BlobSyncOverlord;

namespace detail {
struct BlobSyncState;
struct OverlordState;
}  // namespace detail

// What a `BlobSync` is built from.
struct BlobSyncArgs {
  // The namespace blobs are loaded from and saved in. Not null.
  db::NamespaceRef ns;
  // The local blob store (the root's holding store on a client, the serving side's store on a
  // source of truth). Not null.
  std::shared_ptr<db::BlobStore> store;
  // The connection's outgoing queue.
  MessageSender sender;
  // At most this many bytes (parts plus a small per-part overhead) are held for incoming blobs
  // that are not complete yet; a part that would exceed it drops its blob.
  uint64_t max_partial_bytes = kDefaultMaxPartialBytes;
  // At most this many bytes of incoming messages (a part's data plus a small overhead per
  // message) are queued or being handled at once; `BlobSync::receive` waits while they are.
  uint64_t max_intake_bytes = kDefaultMaxIntakeBytes;

  // Builds the `BlobSync` and starts its worker (a detached task over `ex`). The worker lives
  // until the last copy of the returned `BlobSync` is gone; tasks it started run to their end.
  BlobSync create(const async_util::Executor& ex) const;
};

// The blob exchange of one connection. A copyable handle; copies share everything.
class BlobSync {
 public:
  // Hands one incoming blob message to the exchange. `IHaveBlob` and `NoIDoNotHaveBlob` are
  // applied before this returns (the answers a push is waiting for, what the peer has, and the
  // failure of local fetches the peer cannot serve), and so are a part that only adds to a blob
  // under way (neither its first part nor its last, nor one to refuse) and the announcement of a
  // blob the store's cache does not hold (`BlobStore::in_cache`); every other message is
  // handled by a task of its own. Waits while the messages under way use up `max_intake_bytes`, which holds back a
  // peer that sends faster than its messages are handled (cancelled: nothing is queued). Fails
  // with "channel closed" only when the worker has ended.
  awaitable<Status> receive(SharedBlobMessage message) const;

  // Completes once the blob `id` is in the local store. The all-zero `Id` and blobs already in
  // the store's cache succeed at once without sending anything; otherwise one `RequestBlob` is
  // sent with `priority`. A blob stored here by other means while the fetch waits (a check that
  // read it from a file) ends the fetch once this end tells the peer it keeps the blob (a
  // `prepush` announcement, the answer to a `DoYouHaveBlob`), as the peer ignores requests for
  // what it takes this end to keep; otherwise the peer's next part of it does. Fails with
  // "channel closed" when the connection has ended (`close`, a failed send, or the worker gone),
  // with "peer does not have blob <id>" when the peer answers so, and with the verification
  // error when the received bytes do not match `id`.
  awaitable<Status> acquire(Id id, prot::Priority priority) const;

  // Announces the stored blob `id` to the peer and has it transmitted: returns once every part
  // is queued on the connection (after the transmissions ahead of it), so a message sent next
  // follows the parts; a cancelled wait leaves the transmission going on. Sends nothing for the
  // all-zero `Id` or a blob the peer is known to have. Fails with "Tried to prepush <id> but
  // it's not in the store", with the store's error when the blob cannot be loaded, or "channel
  // closed" when the connection or the worker has ended.
  awaitable<Status> prepush(Id id) const;
  // `prepush` of each of `ids` (an `Id` named twice once): every announcement and transmission
  // is started before the wait, which ends once all of them are queued, or at the first failure.
  awaitable<Status> prepush_all(std::vector<Id> ids) const;

  // Tells the exchange that its connection has ended: every local fetch and every push waiting
  // for the peer's answer fails with "channel closed", and so does every later `acquire` that
  // would have to ask the peer. Called by the owner of the connection when its incoming queue
  // ends. Idempotent.
  awaitable<void> close() const;

  const db::NamespaceRef& ns() const;
  const std::shared_ptr<db::BlobStore>& store() const;

 private:
  friend struct BlobSyncArgs;
  friend awaitable<Status> push_and_commit_body(BlobSync blob_sync, BlobBytes blob);
  friend awaitable<Result<BlobBytes>> direct_load_body(BlobSync blob_sync, Id id);
  explicit BlobSync(std::shared_ptr<detail::BlobSyncState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BlobSyncState> s_;
};

// `blob_sync.acquire(id, Priority::High)`, owning its arguments (for spawning one task per blob).
awaitable<Status> acquire_task(BlobSync blob_sync, Id id);

// One attempt of "push_and_commit" on one connection: asks the peer whether it has the blob
// (`DoYouHaveBlob`) and transmits it while the answer is no; succeeds once the peer has it
// (at once for the all-zero `Id` or a blob the peer is known to have). Fails with "channel
// closed" when a send fails or the connection ends while waiting for the answer.
awaitable<Status> push_and_commit_body(BlobSync blob_sync, BlobBytes blob);

// One attempt of "direct_load" on one connection: `acquire` with `Priority::Low`, then the blob
// from the local store, held in the store from before the fetch until it is loaded. Fails as
// `acquire` does, or with "blob <id> not found".
awaitable<Result<BlobBytes>> direct_load_body(BlobSync blob_sync, Id id);

// The output of a load task: the blob and the load permit it holds. Dropping it (or its permit)
// lets a further load start.
using kvfs::LoadedBlob;

// The loads of one list (`BlobSyncOverlord::load_ids`): a window of load tasks started ahead of
// the one taken, topped up as blobs are taken.
class LoadStream final : public kvfs::ChunkLoads {
 public:
  LoadStream(std::shared_ptr<detail::OverlordState> s, std::vector<Id> ids, size_t window);
  ~LoadStream() override;
  LoadStream(const LoadStream&) = delete;
  LoadStream& operator=(const LoadStream&) = delete;

  // Starts loads (over the caller's executor) until the window is full, then waits for the
  // oldest.
  awaitable<Result<std::optional<LoadedBlob>>> next() override;
  // The loads started and not yet taken; never more than the window.
  size_t in_flight() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// Blob transfers of one synchronised root across its connections. Copyable; copies share
// everything. Operations never fail: a failed attempt is logged by the overlord as "Error with
// <name>: <error>" and tried again on the next connection's `BlobSync`, without limit. Before
// the first `set_blob_sync` every operation (except on the all-zero `Id`) waits.
class BlobSyncOverlord {
 public:
  // `config.blob_permits / 2` push permits and as many load permits (at least one each).
  explicit BlobSyncOverlord(const Config& config);

  // Publishes the `BlobSync` of a new connection: waiting operations start on it, operations
  // running on an older one are cancelled and started again on it.
  void set_blob_sync(BlobSync blob_sync);

  // Completes once the blob `id` is in the root's blob store ("acquire", `Priority::High`).
  // The all-zero `Id` completes at once.
  awaitable<void> acquire(Id id) const;

  // Waits for a push permit, then spawns (over the caller's executor) the task that pushes
  // `blob` until the peer has it ("push_and_commit") and ends with the blob's `Id`, giving the
  // permit back. Returns the task's handle.
  awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) const;

  // The blobs `ids` in list order. Load tasks are started as the stream is read, at most as many
  // ahead of the one taken as there are load permits, so a list of any length costs a bounded
  // number of tasks. The tasks take load permits strictly in list order; each then loads its
  // blob ("direct_load", `Priority::Low`) and ends with the blob and its permit.
  std::unique_ptr<LoadStream> load_ids(std::vector<Id> ids) const;

  // Ends the pushes and loads under way: each is cancelled where it stands (a push gives its
  // permit back; what a load already saved stays in the store), and this completes once all of
  // them have ended. Transfers started afterwards run as usual. For the owner that ends the root.
  awaitable<void> stop() const;

 private:
  std::shared_ptr<detail::OverlordState> s_;
};

// The operations the tree as blobs needs for long files, through `overlord`: pushes are
// "push_and_commit", loads "direct_load".
std::shared_ptr<kvfs::BlobSyncOps> overlord_ops(BlobSyncOverlord overlord);

}  // namespace dovranel::syncblob

// The encrypted message connection: the byte stream it runs over (`TcpOrTls`), its set-up
// (`establish_connection`), its three tasks (writer, reader, watchdog) and its close; and
// `framed_stream`, which reads the plain handshake frames of the pairing dialogue on a task.
//
// Wire format. Both ends first write 24 random bytes and then read the peer's 24. Let A be an
// end's own bytes and B the peer's: the end seals its k-th frame (from 0) with the nonce
// S + k, S the first 24 bytes of SHA-256(A || B), and opens its k-th incoming frame with R + k,
// R the first 24 bytes of SHA-256(B || A); nonces are 192-bit little-endian numbers. Each frame
// is a u32 big-endian length N (at most `kMaxFrameLength`) followed by N bytes, the combined
// secretbox output (16-byte tag, then the ciphertext) of one message in the binary record
// encoding. Nothing else travels: an idle writer sends the message type's heartbeat value.
//
// Life of a connection. `establish_connection` returns the sending end of the outgoing queue and
// the receiving end of the incoming queue, each bounded by `Config::outgoing_queue_size`. Three
// tasks of one `TaskGroup`, all on one strand of their own, then carry it:
//  - the writer takes the next outgoing message, together with whatever else is queued already
//    (up to 64 messages or 256 KiB), or sends a heartbeat once half its period has passed since
//    its last frame went out; it encodes each message straight into its frame, seals the frames
//    in place and writes them in one write (a blob part is not copied into its frame: it is
//    sealed from where it lies, straight into the frame);
//  - the reader opens each incoming frame in place, decodes it, drops heartbeats and queues the
//    rest, waiting while the incoming queue is full (so a slow consumer stops the reading);
//  - the watchdog closes the connection once nothing has arrived for its time-out, once the frame
//    being written has made no progress for that time-out (a peer that stops reading cannot
//    hold a `send` for ever by trickling bytes), and when no incoming frame has opened by the
//    set-up deadline (`Config::nonce_exchange_timeout` after `establish_connection` began; the
//    sockets of a listener are unauthenticated until then).
// Frames of 256 KiB and more are sealed and opened on the blocking pool, so one connection seals
// and opens at once and the strand only moves bytes; smaller ones (a blob part of 64 KiB, a
// batch of a few) are sealed and opened on the strand, where they cost less than the hand-over
// to the pool and back. The pool's work overlaps the I/O and each other: up to six batches of
// 256 KiB and more are in flight (fewer once those in flight hold 1 MiB), each sealed by a task
// of its own that writes it once the batch before it has been written (so the writer holds about
// 1 MiB of such batches, and one more), and as many large incoming frames from a peer that has
// shown it holds the key (each of 64 KiB and more is read into a buffer of its own) are each
// opened by a task of their own, which delivers the message once the frame before it has been
// delivered, while the reader reads on (so the reader holds about 1 MiB of such frames, and one
// more, while the incoming queue is full). Each direction hands this work to
// three lanes of the blocking pool in turn; a lane seals (opens) its frames one after another on
// one pool thread while they keep coming, so a run of large frames is not handed to the pool
// frame by frame, and the lanes of both directions run at once. The byte strings of
// such a message (blob parts) borrow from its frame's buffer instead of being copied out; the
// buffer is reused for a later frame once nothing borrows from it.
// Client role: the writer's period is `heartbeat_first` and the watchdog's time-out
// `heartbeat_second`; server role: the other way round. The first task to end, for whatever
// reason (an error, the end of the stream, every sender gone, the consumer gone, silence), closes
// the group, which cancels the others where they stand. Afterwards `send` fails with "channel
// closed", messages still queued for sending are lost, the incoming queue yields what it holds
// and then its end, and the stream is closed. The incoming queue ends only once the writer has
// let go of the outgoing queue, so a `send` made after the incoming end was seen always fails.
//
// The receive buffer grows with the bytes that have arrived, not with the length a frame
// announces, until a frame from the peer has opened: a peer without the key that announces
// 8 MiB and sends nothing more costs 64 KiB.
//
// A caller closes a connection by releasing its ends: releasing every sender ends the writer;
// releasing the receiver closes the connection at the next incoming message other than a
// heartbeat.
//
// Log lines (target "dovranel::prot") start with the task name in brackets: the connection's
// name ("client" or "server" by role when none is given) followed by " primary". Messages appear
// in their display forms, which mask tokens and secrets. Lines about single messages of a
// control-channel connection (`DaemonMessage`, which carries forwarded log lines to `tail`) are
// logged without forwarding, so that forwarding one line never produces another forwarded line.
//
// Threads and strands. The queue ends may be used from any thread. The stream is touched only on
// the connection's strand; a stream must support one read and one write in flight at once
// (sockets and Asio TLS streams do). Time comes from the `Clock` given to
// `establish_connection`, which must outlive the connection's tasks.
//
// Cancellation. A cancelled `establish_connection` closes the stream and starts no task. The
// queue ends follow the rules of async_util.h (a cancelled `send` queues nothing, a cancelled
// receive takes nothing).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/async_util.h"
#include "base/codec.h"
#include "base/common.h"
#include "protocol/crypt.h"
#include "protocol/prot.h"
#include "shared.h"

namespace boost::asio::ssl {
template <typename Stream>
class stream;
}  // namespace boost::asio::ssl

namespace dovranel::connection {

inline constexpr std::string_view kTarget = "dovranel::prot";

// The largest N an encrypted frame may announce (8 MiB), in both directions.
inline constexpr size_t kMaxFrameLength = 8 * 1024 * 1024;

// The largest N a connection's reader accepts from its peer at this moment (at most
// `kMaxFrameLength`); a longer frame ends the connection with "frame size too big". Shared by
// the reader and the connection's owner, which may change it from any thread while the
// connection runs: a server takes only small frames until it has checked the client's token.
using FrameLimit = std::atomic<size_t>;

// ---- Byte streams ------------------------------------------------------------------------------

// A connected byte stream: a plain TCP socket, or a TLS session over one. Owned by one holder at
// a time; destroying it closes the socket. Errors carry the system's text ("Connection reset by
// peer (os error 104)") or the TLS library's, without context. Used on one strand at a time,
// with at most one read and one write in flight.
class TcpOrTls {
 public:
  virtual ~TcpOrTls() = default;

  // The TCP socket beneath (itself for plain TCP), for socket options only.
  virtual boost::asio::ip::tcp::socket& tcp() = 0;
  // Writes all of `data`, which must stay live until the call completes.
  virtual boost::asio::awaitable<Status> write(ByteView data) = 0;
  // Writes at least one byte of `data` (not empty) and returns the count; waits while the stream
  // takes nothing. `data` must stay live until the call completes.
  virtual boost::asio::awaitable<Result<size_t>> write_some(ByteView data) = 0;
  // Pushes out anything the stream buffers (nothing is buffered by either implementation).
  virtual boost::asio::awaitable<Status> flush() = 0;
  // Ends the sending direction (TLS: sends the close notification first).
  virtual boost::asio::awaitable<Status> shutdown() = 0;
  // Reads at least one byte into `into` (not empty) and returns the count; 0 means the peer
  // ended the stream (for TLS also when it ended without a close notification).
  virtual boost::asio::awaitable<Result<size_t>> read(std::span<uint8_t> into) = 0;
};

// A plain TCP stream over a connected socket.
std::unique_ptr<TcpOrTls> plain_tcp(boost::asio::ip::tcp::socket socket);

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// A TLS stream over a socket whose handshake the caller has completed (either side).
// `keep_alive` is held as long as the stream (pass the TLS context the stream was made from).
std::unique_ptr<TcpOrTls> tls_over_tcp(std::unique_ptr<TlsStream> stream,
                                       std::shared_ptr<const void> keep_alive = nullptr);

// Reads exactly `into.size()` bytes. Fails with "early eof" when the stream ends first, or with
// the stream's error.
boost::asio::awaitable<Status> read_exact(TcpOrTls& stream, std::span<uint8_t> into);

// ---- Handshake frames ------------------------------------------------------------------------------
// The plain frames that carry the opening `ConnectionRequest` of every connection and the relay
// and pairing dialogues: a u32 little-endian body length, then the body, one message in the
// binary record encoding, at most `prot::kMaxFrameBytes` (100000) long in either direction.
//
// A call owns its direction of the stream for its whole duration: the caller never runs two
// writes (or two reads) on one stream at once; one read and one write may run together. After
// any failure, or a cancellation, the stream may be left part-way through a frame and must be
// dropped: nothing is retried here.

// Writes `frame` (a whole handshake frame, as `prot::handshake_frame` makes it), continuing
// partial writes until all bytes are out; no flush follows. Fails with "writing length: <io
// error>" when the stream fails before the 4 length bytes are out, else with "writing message:
// <io error>".
boost::asio::awaitable<Status> write_handshake_frame(TcpOrTls& stream, ByteView frame);
// Reads one frame's body. The body is allocated only after its announced length passed the
// limit, so a peer can make this allocate at most 100000 bytes. Fails with "reading length: <io
// error>" ("reading length: early eof" when the stream ends first), "reading: messages cannot be
// longer than 100000 bytes" (no body byte is read) or "reading message: <io error>" (also when
// the stream ends inside the body).
boost::asio::awaitable<Result<Bytes>> read_handshake_body(TcpOrTls& stream);

// Writes one handshake frame holding `message`, length and body in one buffer. Fails with
// "writing: messages cannot be longer than 100000 bytes" (nothing is written) or as
// `write_handshake_frame` does. `message` must stay live until the call completes.
template <class T>
boost::asio::awaitable<Status> write_message(TcpOrTls& stream, const T& message) {
  Result<Bytes> frame = prot::handshake_frame(message);
  if (!frame.ok()) co_return std::move(frame).error();
  co_return co_await write_handshake_frame(stream, *frame);
}

// Reads one handshake frame and decodes its body as a T. Bytes after the message inside the body
// are ignored; the next frame starts after the announced length. Fails as `read_handshake_body`
// does, or with "deserializing message: <decoding error>" (always for an empty body).
template <class T>
boost::asio::awaitable<Result<T>> read_message(TcpOrTls& stream) {
  Result<Bytes> body = co_await read_handshake_body(stream);
  if (!body.ok()) co_return std::move(body).error();
  co_return prot::decode_frame_body<T>(*body);
}

// Starts a task that reads `PairingMessage` handshake frames from `stream` and queues each one,
// and returns the queue's receiving end at once. The task ends silently at the first failure (the
// end of the stream included) or once the receiving end is gone; the queue then ends. The task
// runs on the caller's executor, which must be the strand the caller uses for its own writes on
// the same stream (so a read waiting for data never holds up a write).
boost::asio::awaitable<async_util::Receiver<prot::PairingMessage>> framed_stream(
    std::shared_ptr<TcpOrTls> stream);

// ---- Message connections -------------------------------------------------------------------------

// The bytes held at this moment by the receive buffers of all encrypted connections of this
// process (for tests and diagnostics).
uint64_t receive_buffer_bytes();

// The caller's two ends of a connection, and the limit on incoming frames. `sender.send(m)` queues a message (waiting while the
// outgoing queue is full; a `BlobMessage` converts to `ProtocolMessage` on the way) and fails
// with "channel closed" once the writer has ended; success says nothing about delivery.
// Copies of `sender` are further senders. `receiver.recv()` yields the peer's messages in order,
// heartbeats excluded, and nothing once the connection is closed.
template <class M>
struct MessageConnection {
  async_util::Sender<M> sender;
  async_util::Receiver<M> receiver;
  std::shared_ptr<FrameLimit> frame_limit;
};

// Turns `stream` into a message connection carrying `M` (`prot::ProtocolMessage` or
// `prot::DaemonMessage`) sealed under `key`, which both ends must share; see the file comment.
// `name` names the connection in log lines (default "client" or "server" by `is_client`).
// `clock` times the heartbeats, the watchdog and the nonce exchange and must outlive the
// connection's tasks. The reader accepts frames of at most `frame_limit` bytes (capped at
// `kMaxFrameLength`) until the owner changes the returned `frame_limit`.
//
// Fails, with the stream closed and no task started, when
//  - `config->outgoing_queue_size` is 0: "outgoing_queue_size must be at least 1";
//  - the nonce exchange fails: the stream's error unchanged ("early eof" when the stream ends
//    before 24 bytes arrived);
//  - the peer's 24 bytes have not all arrived within `config->nonce_exchange_timeout`:
//    "timed out after <n> seconds";
//  - the peer's bytes equal our own: "peer echoed our nonce". A peer that mirrors our bytes
//    would make both directions use the same nonces, and our own frames could then be played
//    back to us as the peer's;
//  - the peer's bytes equal those another live or opening connection of this process in the
//    same role sent: "peer sent the nonce of another of our connections". A party holding two
//    connections to us could otherwise answer each with the other's bytes and pipe the two
//    streams into each other, and we would take our own messages for the peer's. (A client and a
//    server end of one process may meet: that is a connection to our own serving side.)
// The key is wiped before the call returns, whatever the outcome; the connection keeps its own
// copy, wiped when its tasks end.
template <class M>
boost::asio::awaitable<Result<MessageConnection<M>>> establish_connection(
    std::shared_ptr<const Config> config, std::unique_ptr<TcpOrTls> stream,
    std::optional<std::string> name, bool is_client, crypt::Key key,
    async_util::Clock& clock = async_util::real_clock(), size_t frame_limit = kMaxFrameLength);

extern template boost::asio::awaitable<Result<MessageConnection<prot::ProtocolMessage>>>
establish_connection<prot::ProtocolMessage>(std::shared_ptr<const Config>,
                                            std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                            bool, crypt::Key, async_util::Clock&, size_t);
extern template boost::asio::awaitable<Result<MessageConnection<prot::DaemonMessage>>>
establish_connection<prot::DaemonMessage>(std::shared_ptr<const Config>,
                                          std::unique_ptr<TcpOrTls>, std::optional<std::string>,
                                          bool, crypt::Key, async_util::Clock&, size_t);

}  // namespace dovranel::connection

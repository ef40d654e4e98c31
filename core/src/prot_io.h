// Handshake frames over an asynchronous byte stream: `write_message` and `read_message`.
//
// A frame is a u32 little-endian body length and the body, one message in the binary record
// encoding, at most `kMaxFrameBytes` (prot.h) long in either direction. These carry the opening
// `ConnectionRequest` of every connection and the relay and pairing dialogues; the encrypted
// message connection has its own framing.
//
// The stream is any Asio AsyncReadStream / AsyncWriteStream: a TCP socket, a TLS stream over
// one, or a wrapper around either.
//
// Concurrency: a call owns its half of the stream for its whole duration; the caller never runs
// two writes (or two reads) on one stream at once. A read and a write may run at the same time.
//
// Cancellation: a cancelled call returns the stream error of the cancelled operation
// ("reading length: Operation canceled" and so on); the stream is then left part-way through a
// frame and must be dropped. The same holds after every failure: nothing is retried here.
#pragma once

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>

#include "prot.h"

namespace dovranel::prot {

// The error of a failed stream operation under the step `context`: "<context>: early eof" when
// the stream ended (for TLS also when it ended without a close notification); otherwise the
// operating-system text "<message> (os error N)" with its kind, or the library's message.
Error stream_error(std::string_view context, const boost::system::error_code& ec);

// Writes one frame holding `message`. The length and the body go out in one gathered write,
// continued until all bytes are out; no flush follows. Fails with
//  - "writing: messages cannot be longer than 100000 bytes" (nothing is written);
//  - "writing length: <io error>" when the stream fails before the 4 length bytes are out;
//  - "writing message: <io error>" when it fails inside the body.
// `stream` and `message` must stay live until the call completes.
template <class Stream, class T>
boost::asio::awaitable<Status> write_message(Stream& stream, const T& message) {
  Result<Bytes> body = frame_body(message);
  if (!body.ok()) co_return std::move(body).error();
  const uint32_t n = static_cast<uint32_t>(body->size());
  std::array<uint8_t, 4> length;
  for (size_t i = 0; i < 4; ++i) length[i] = static_cast<uint8_t>(n >> (8 * i));
  std::array<boost::asio::const_buffer, 2> buffers;
  buffers[0] = boost::asio::buffer(length);
  buffers[1] = boost::asio::buffer(*body);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec, written] = co_await boost::asio::async_write(stream, buffers, token);
  if (ec) {
    std::string_view step = "writing message";
    if (written < length.size()) step = "writing length";
    co_return stream_error(step, ec);
  }
  co_return ok_status();
}

// Reads one frame and decodes its body as a T. The body is allocated only after its announced
// length passed the limit, so a peer can make this allocate at most 100000 bytes. Bytes after
// the message inside the body are ignored; the next frame starts after the announced length.
// Fails with
//  - "reading length: <io error>" ("reading length: early eof" when the stream ends first);
//  - "reading: messages cannot be longer than 100000 bytes" (no body byte is read);
//  - "reading message: <io error>" when the stream fails or ends inside the body;
//  - "deserializing message: <decoding error>" (always for an empty body).
// `stream` must stay live until the call completes.
template <class T, class Stream>
boost::asio::awaitable<Result<T>> read_message(Stream& stream) {
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  std::array<uint8_t, 4> length_bytes;
  auto [ec, got] =
      co_await boost::asio::async_read(stream, boost::asio::buffer(length_bytes), token);
  (void)got;
  if (ec) co_return stream_error("reading length", ec);
  Result<uint32_t> length = frame_length(length_bytes);
  if (!length.ok()) co_return std::move(length).error();
  Bytes body(*length);
  if (!body.empty()) {
    auto [body_ec, body_got] =
        co_await boost::asio::async_read(stream, boost::asio::buffer(body), token);
    (void)body_got;
    if (body_ec) co_return stream_error("reading message", body_ec);
  }
  co_return decode_frame_body<T>(body);
}

}  // namespace dovranel::prot

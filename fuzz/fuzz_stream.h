// The peer's side of a stream in the fuzz targets that read what a peer sends: the input's bytes
// handed out in reads whose sizes vary with a seed taken from the input, so that frames straddle
// read boundaries in many ways, and then the end of the stream.
//
// Thread rules: a stream is used by one task at a time, as a connection's stream is.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include <boost/asio/ip/tcp.hpp>

#include "base/async_util.h"
#include "base/codec.h"
#include "protocol/connection.h"
#include "fuzz_util.h"

namespace fuzz {

// The size of the `reads`-th read (counted from 1) when `room` bytes may be given: 1 .. `seed`
// in a fixed cycle, with an occasional read of all of `room`. Never more than `room`.
inline size_t read_size(size_t reads, size_t seed, size_t room) {
  size_t want = (reads % 7 == 0) ? room : 1 + (reads * 31) % seed;
  return std::min(want, room);
}

// Hands out `data` in reads of `read_size`, then the end of the stream (reads of 0 bytes).
// Writes are taken whole and dropped; their bytes are added to `written` when it is given. The
// socket is open (for the options a connection sets on it) and never connected. `data` must
// remain live while the stream is read; `seed` is at least 1.
class InputStream final : public dovranel::connection::TcpOrTls {
 public:
  InputStream(const dovranel::async_util::Executor& ex, dovranel::ByteView data, size_t seed,
              std::shared_ptr<size_t> written = nullptr)
      : socket_(ex), data_(data), seed_(seed), written_(std::move(written)) {
    boost::system::error_code ec;
    socket_.open(boost::asio::ip::tcp::v4(), ec);
  }

  boost::asio::ip::tcp::socket& tcp() override { return socket_; }
  dovranel::async_util::awaitable<dovranel::Status> write(dovranel::ByteView d) override {
    if (written_) *written_ += d.size();
    co_return dovranel::Status();
  }
  dovranel::async_util::awaitable<dovranel::Result<size_t>> write_some(
      dovranel::ByteView d) override {
    if (written_) *written_ += d.size();
    co_return d.size();
  }
  dovranel::async_util::awaitable<dovranel::Status> flush() override {
    co_return dovranel::Status();
  }
  dovranel::async_util::awaitable<dovranel::Status> shutdown() override {
    co_return dovranel::Status();
  }
  dovranel::async_util::awaitable<dovranel::Result<size_t>> read(
      std::span<uint8_t> into) override {
    if (into.empty()) fail("read into an empty buffer");
    ++reads_;
    size_t n = read_size(reads_, seed_, std::min(into.size(), data_.size() - pos_));
    if (n > 0) std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  dovranel::ByteView data_;
  size_t seed_;
  std::shared_ptr<size_t> written_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace fuzz

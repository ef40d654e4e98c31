// A stand-in for the advertising side of a machine that serves its folder: it keeps an
// advertising connection open at the relay and answers one `NewClient` as the serving side does
// (a new hole punch, its punch started first, then the relay leg from the same port). For tests
// of brokered connections; never part of the program.
//
// Cancellation: the calls close what they opened when cancelled. Threads: use one object from
// one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async_util.h"
#include "net/connect.h"
#include "protocol/connection.h"
#include "hole_punch.h"
#include "shared.h"

namespace dovranel::testbed {

class FakeAdvertiser {
 public:
  FakeAdvertiser(std::string relay_host, uint16_t relay_port, Uuid unique_id, bool punch,
                 connect::Settings settings)
      : relay_host_(std::move(relay_host)),
        relay_port_(relay_port),
        unique_id_(unique_id),
        punch_(punch),
        settings_(std::move(settings)) {}

  // Opens the advertising connection (`AdvertiseBrokeredConnection` for `unique_id`).
  async_util::awaitable<Status> announce();
  // Waits for the next `NewClient` (keep-alives are skipped), starts the punch towards the
  // client (when asked to) and opens the relay leg (`CompleteBrokeredConnection`).
  async_util::awaitable<Status> answer();
  // The punch's outcome, once it has ended (fails when no punch was started).
  async_util::awaitable<Result<hole_punch::tcp::socket>> direct();

  // The relay leg opened by `answer`.
  std::unique_ptr<connection::TcpOrTls> relay_leg;

 private:
  std::string relay_host_;
  uint16_t relay_port_;
  Uuid unique_id_;
  bool punch_;
  connect::Settings settings_;
  std::unique_ptr<connection::TcpOrTls> advertising_;
  std::optional<async_util::JoinHandle<Result<hole_punch::tcp::socket>>> direct_;
};

}  // namespace dovranel::testbed

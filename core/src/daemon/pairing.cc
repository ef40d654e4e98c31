/*
 * Agrees with a second machine, through the relay, on one folder to synchronise.
 * `sync_single_path` checks the local path, builds an offer, lets `pair` carry out the dialogue
 * and only then adds the path and restarts the daemon. `pair` opens the connection with the offer
 * inside its request, and `wait_loop` then handles the relay's messages until one side has
 * accepted the other's offer. Work that blocks, such as setup, questions and the path's addition,
 * goes to the blocking pool, so that keep-alives can still be sent while a user thinks.
 */
#include "daemon/pairing.h"

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "action.h"
#include "protocol/connection.h"
#include "base/log.h"

namespace dovranel::pairing {

namespace {

using async_util::awaitable;
using connection::TcpOrTls;

// Closes the relay connection on every way out of the dialogue, which also ends the frame reader
// waiting on it.
class CloseOnExit {
 public:
  // Shares ownership of the stream, so the socket still exists when the destructor closes it.
  // Errors from shutdown and close go into `ec` and are dropped, since the peer may have closed
  // first and a destructor shouldn't throw.
  explicit CloseOnExit(std::shared_ptr<TcpOrTls> stream) : stream_(std::move(stream)) {}
  ~CloseOnExit() {
    boost::system::error_code ec;
    stream_->tcp().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    stream_->tcp().close(ec);
  }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::shared_ptr<TcpOrTls> stream_;
};

// The configuration, read on the blocking pool: setup may run, which prompts and waits for the
// web API.
awaitable<Result<config::InitInfo>> read_config_off_runtime(const PairSettings& settings) {
  auto read = [read_config = settings.read_config] { return read_config(); };
  co_return co_await async_util::spawn_blocking_result(std::move(read));
}

// Takes the message by value: it then lives in this coroutine's frame for as long as the write
// needs it.
awaitable<Status> send_frame(TcpOrTls& stream, prot::PairingMessage message) {
  co_return co_await connection::write_message(stream, message);
}

// Asks `question` on the blocking pool and keeps the relay connection alive meanwhile. The answer,
// or the question's error; a `KeepAlive` that could not be written fails the question's outcome
// once it is answered (the user's read cannot be interrupted).
awaitable<Result<bool>> ask_keeping_alive(TcpOrTls& stream, const PairSettings& settings,
                                          std::string question) {
  // Owns copies: a cancelled caller leaves the question running until it is answered.
  auto ask = [ask = settings.ask, question = std::move(question)]() -> Result<bool> {
    // The default is yes, so pressing Enter accepts the candidate.
    return ask(question, true);
  };
  auto asking = [ask = std::move(ask)]() mutable -> awaitable<Result<bool>> {
    co_return co_await async_util::spawn_blocking_result(std::move(ask));
  };
  const async_util::Executor ex = co_await async_util::current_executor();
  // The question runs as a task of its own, so it is asked once while the loop below waits for it
  // again and again. If it were awaited directly, each keep-alive turn would have to ask anew.
  async_util::JoinHandle<Result<bool>> asked = async_util::spawn_on(ex, std::move(asking));
  std::optional<Error> keepalive_failed;
  for (;;) {
    // Whichever ends first decides the turn. An answer that takes two and a half intervals sees
    // two keep-alives go out, and the third turn ends with the answer.
    auto turn = co_await async_util::first_to_end(
        asked.join(), settings.clock->sleep_for(settings.keepalive_interval));
    if (turn.index() == 0) {
      // Two layers of failure: the outer one is the task's, the inner one the question's. A failed
      // keep-alive comes between them and overrides even a yes, because the connection needed to
      // send the acceptance is already broken.
      Result<Result<bool>> answered = std::move(std::get<0>(turn));
      if (!answered.ok()) co_return std::move(answered).error();
      if (keepalive_failed) co_return *keepalive_failed;
      co_return std::move(*answered);
    }
    // After a failed write no more frames are sent, but the loop keeps turning until the user has
    // answered.
    if (keepalive_failed) continue;
    prot::PairingMessage keepalive = prot::KeepAlive{};
    Status sent = co_await send_frame(stream, std::move(keepalive));
    if (!sent.ok()) keepalive_failed = std::move(sent).error();
  }
}

// The dialogue on an open relay connection; the stream is closed by the caller.
awaitable<Result<prot::PairInfo>> wait_loop(std::shared_ptr<TcpOrTls> stream,
                                            const prot::PairInfo& offer,
                                            const PairSettings& settings) {
  action::ActionLogger logger;
  async_util::Receiver<prot::PairingMessage> frames = co_await connection::framed_stream(stream);
  for (;;) {
    // The timer starts anew on each turn, so a keep-alive goes out only after a whole interval
    // without a message.
    auto turn = co_await async_util::first_to_end(
        frames.recv(), settings.clock->sleep_for(settings.keepalive_interval));
    if (turn.index() == 1) {
      prot::PairingMessage keepalive = prot::KeepAlive{};
      Status sent = co_await send_frame(*stream, std::move(keepalive));
      if (!sent.ok()) co_return std::move(sent).error();
      continue;
    }
    std::optional<prot::PairingMessage> message = std::move(std::get<0>(turn));
    if (!message) co_return Error("connection closed");
    if (std::holds_alternative<prot::InformWaiting>(*message)) {
      logger.warn("Waiting for pairing... (run " + action::bold("dovranel sync") +
                  " on the machine you want to sync with)");
      continue;
    }
    if (auto* candidate = std::get_if<prot::InformCandidate>(&*message)) {
      Result<prot::PairInfo> theirs = prot::PairInfo::deserialize(candidate->pair_info_json);
      if (!theirs.ok()) co_return ann_err(theirs.error(), "parsing pair info");
      // Both machines must use the same source of truth. A mismatch ends the pairing before the
      // user is asked, rather than waiting for another candidate.
      if (!(theirs->source_of_truth == offer.source_of_truth)) {
        co_return Error(fmt::format("cannot pair with {}: its source of truth is {}, this "
                                    "machine's is {}",
                                    terminal_safe(candidate->hostname),
                                    theirs->source_of_truth.to_string(),
                                    offer.source_of_truth.to_string()));
      }
      Result<bool> yes =
          co_await ask_keeping_alive(*stream, settings, pair_question(candidate->hostname));
      if (!yes.ok()) co_return std::move(yes).error();
      // A no isn't final: the loop goes on waiting, and another candidate may be offered.
      if (!*yes) continue;
      prot::PairingMessage accept = prot::AcceptCandidate{candidate->hostname};
      Status sent = co_await send_frame(*stream, std::move(accept));
      if (!sent.ok()) co_return std::move(sent).error();
      // The side that accepts adopts the candidate's offer, while the side told `InformAccepted`
      // keeps its own. If A accepts B, both end up with B's folder name.
      co_return std::move(*theirs);
    }
    if (auto* accepted = std::get_if<prot::InformAccepted>(&*message)) {
      logger.log("Paired with " + action::bold(terminal_safe(accepted->hostname)));
      co_return offer;
    }
    co_return Error("unexpected pairing message");
  }
}

}  // namespace

Result<std::string> this_host_name() {
  // Zero-filled and one byte longer than the size passed on, so the text is terminated even if a
  // long name fills everything `gethostname` was given. A name that isn't valid UTF-8 is replaced
  // by `kUnknownHost`.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return Error::from_errno(errno);
  std::string text(name);
  if (!valid_utf8(text)) return std::string(kUnknownHost);
  return text;
}

std::string pair_question(std::string_view hostname) {
  return "Pair with " + action::bold(terminal_safe(hostname)) + "?";
}

awaitable<Result<prot::PairInfo>> pair(prot::PairInfo offer, const PairSettings& settings) {
  DOVRANEL_CO_TRY_ASSIGN(config::InitInfo info, co_await read_config_off_runtime(settings));
  std::pair<std::string, uint16_t> relay = connect::relay_address(info.config.prop, settings.connect);
  // A `hostname` function in the settings takes the place of the system's name.
  Result<std::string> host = settings.hostname ? settings.hostname() : this_host_name();
  if (!host.ok()) co_return ann_err(host.error(), "getting hostname");
  Result<std::string> json = offer.serialize();
  if (!json.ok()) co_return ann_err(json.error(), "serializing");

  prot::ConnectionRequest request = prot::RequestPairing{
      info.config.credentials.user_id, info.config.credentials.authentication_token, *host, *json};
  config::Credentials credentials = info.config.credentials;
  // The relay itself is the far end, whatever `require_direct_connection` says.
  Result<std::unique_ptr<TcpOrTls>> opened = co_await connect::connect(
      relay.first, relay.second, std::move(request), std::move(credentials), connect::Routes(),
      std::nullopt, prot::SourceOfTruth::server(), false, settings.connect, *settings.clock);
  if (!opened.ok()) co_return ann_err(opened.error(), "connecting");
  // Turned into a shared pointer because the closer, the dialogue and its frame reader all use the
  // stream.
  std::shared_ptr<TcpOrTls> stream(std::move(*opened));
  CloseOnExit close(stream);
  // Must be awaited here and not returned as an awaitable: the closer and `offer`, which
  // `wait_loop` takes by reference, live in this frame.
  co_return co_await wait_loop(stream, offer, settings);
}

awaitable<Status> sync_single_path(std::filesystem::path local, std::vector<std::string> exclude,
                                   config::Mode mode, const PairSettings& settings,
                                   std::function<awaitable<Status>()> restart_daemon) {
  // Before the other machine is asked anything: it would add the path and restart its daemon.
  DOVRANEL_CO_TRY(install::check_new_root(local));
  DOVRANEL_CO_TRY_ASSIGN(config::InitInfo info, co_await read_config_off_runtime(settings));
  prot::PairInfo offer;
  offer.source_of_truth = info.config.prop.source_of_truth;
  offer.folder = install::infer_folder_name(config::PathSpec{config::PathSpec::Local{local}});
  // Copied, not moved, because this machine's own excludes are needed again after pairing.
  offer.exclude = exclude;
  DOVRANEL_CO_TRY_ASSIGN(prot::PairInfo agreed, co_await pair(std::move(offer), settings));

  std::vector<std::string> excludes = std::move(exclude);
  // This machine's excludes come first, then the agreed ones: `tmp` here and `log` in an accepted
  // offer give `tmp`, `log`.
  excludes.insert(excludes.end(), agreed.exclude.begin(), agreed.exclude.end());
  install::AddPath add{
      config::Sync{std::move(local), mode, std::move(agreed.folder), std::move(excludes)}, true};
  // On the blocking pool too: it may run setup and ask about conflicting entries.
  auto run_add = [add = std::move(add), read_config = settings.read_config,
                  ask = settings.ask]() mutable -> Status {
    action::ActionLogger logger;
    return std::move(add).run(logger, read_config, ask);
  };
  // A failed addition returns here, so the daemon is restarted only once the configuration holds
  // the new path.
  DOVRANEL_CO_TRY(co_await async_util::spawn_blocking_result(std::move(run_add)));
  co_return co_await restart_daemon();
}

}  // namespace dovranel::pairing

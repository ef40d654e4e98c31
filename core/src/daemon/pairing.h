// Pairing: joining a local directory to a folder of another machine of the same account without
// naming that machine. Both users run `sync` with one local path; the relay introduces the two
// machines, one user confirms, and both add their directory under the same folder name with the
// union of their exclusions, then restart their daemons.
//
// `pair` is the dialogue with the relay: `RequestPairing` as the first frame, then `PairingMessage`
// frames. While nothing arrives it sends a `KeepAlive` every `keepalive_interval`, also while the
// question about a candidate is open (the question runs on the blocking pool, so the relay never
// sees this machine fall silent however long the user takes). A candidate is accepted only when it
// names the same source of truth as this machine: two machines that pair but synchronise through
// different sources of truth would never exchange a file.
//
// Text from the other machine (its host name, its folder) is shown only through `terminal_safe`.
//
// Nothing is changed on disk before the relay's exchange has ended successfully; the configuration
// is then changed by `AddPath` alone.
//
// Threads and cancellation: `pair` and `sync_single_path` are awaited on one strand (the caller's),
// where the frame reader started by `framed_stream` also runs. The configuration reads (which may
// run setup), the questions and `AddPath` run on the blocking pool. Cancelled, `pair` closes the
// connection; a question that is open runs on until the user answers (its answer is dropped).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "config.h"
#include "net/connect.h"
#include "install.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::pairing {

inline constexpr std::string_view kTarget = "dovranel::pairing";

// The pause without a frame from the relay after which a `KeepAlive` goes out.
inline constexpr async_util::Duration kKeepAliveInterval = std::chrono::seconds(1);
// Shown in place of a host name that is not UTF-8.
inline constexpr std::string_view kUnknownHost = "<unknown host>";

// What a pairing run reads, asks and reaches. Every member must stay live while a run uses it.
struct PairSettings {
  // Reads the configuration (setup first when it is missing or invalid).
  install::ReadConfig read_config;
  // Asks a yes/no question with a default answer; blocking (it runs on the blocking pool).
  install::AskYesNo ask;
  // This machine's host name; `this_host_name` by default.
  std::function<Result<std::string>()> hostname;
  // The relay's default address and the hole-punch settings of the connection.
  connect::Settings connect;
  async_util::Duration keepalive_interval = kKeepAliveInterval;
  async_util::Clock* clock = &async_util::real_clock();
};

// The system's host name; fails with the system's error. A name that is not valid UTF-8 is
// given as "<unknown host>".
Result<std::string> this_host_name();

// The question asked about a candidate: "Pair with <host in bold>?", the host through
// `terminal_safe`.
std::string pair_question(std::string_view hostname);

// Runs the exchange with the relay for `offer` and returns the agreed offer: the candidate's when
// this machine accepted it, `offer` itself when the other machine accepted this one.
//
// Fails with the configuration reader's error; "getting hostname: <cause>"; "serializing:
// <cause>"; "connecting: <connect's error>"; "connection closed" when the relay ends the stream or
// sends a frame that cannot be read; "unexpected pairing message" for a `KeepAlive` or
// `AcceptCandidate` from the relay; "parsing pair info: <cause>" for a candidate whose offer is not
// a valid `PairInfo` (before anything is asked); "cannot pair with <host>: its source of truth is
// <theirs>, this machine's is <ours>" (nothing is asked or sent); the question's error; or the
// error of writing a frame. A `KeepAlive` that cannot be written while the question is open fails
// the run once the question is answered.
boost::asio::awaitable<Result<prot::PairInfo>> pair(prot::PairInfo offer,
                                                    const PairSettings& settings);

// `sync` with one local path: reads the configuration, offers `local` (its folder inferred, the
// exclusions as given, the configuration's source of truth), pairs, adds `local` with the agreed
// folder, the exclusions `exclude` followed by the agreed ones, `mode` and conflicting entries
// replaced, then runs `restart_daemon` and returns its result. First of all, before the
// configuration is read or the relay reached, `local` must be able to become a root
// (`install::check_new_root`: "<path> is not a directory"). Fails with the first failing step's
// error; nothing is changed when pairing fails.
boost::asio::awaitable<Status> sync_single_path(
    std::filesystem::path local, std::vector<std::string> exclude, config::Mode mode,
    const PairSettings& settings, std::function<boost::asio::awaitable<Status>()> restart_daemon);

}  // namespace dovranel::pairing

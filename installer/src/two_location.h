// Setting up a synchronisation between two locations, end by end: `dovranel sync <a> <b>`.
//
// Each location is a local directory, a directory on another machine ("[user@]host:path") or a
// folder of the service ("dovranel://name"). `CreateSync` turns the pair into one or two ends,
// each with its folder, exclusions and direction, adds a local end to this machine's
// configuration (`AddPath`) and installs a remote end over ssh (`RemoteInstall`). With two ends
// it first prints, for each, the single-location command that does the same ("Rewrite: ...").
//
// Thread rules: synchronous; never on a runtime thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "action.h"
#include "config.h"
#include "install.h"
#include "remote.h"

namespace dovranel::two_location {

// The direction seen from the other end: push and pull swap, push/pull stays.
config::Mode reverse(config::Mode mode);

// Carries out a remote end; `run_remote_install` by default.
using RunRemoteInstall = std::function<Status(remote::RemoteInstall)>;
Status run_remote_install(remote::RemoteInstall install);

struct CreateSync {
  config::Location path1;
  config::Location path2;
  std::vector<std::string> exclude;
  config::Mode mode;  // from path1 to path2

  // Reads the configuration with `read_config` (setup first when needed) and prints
  // "sync <path1> <path2>". Two paths share the folder inferred from path1: path1 gets `mode`,
  // path2 its reverse; a folder and a path give one end, the path, with that folder (and the
  // reverse when the folder comes first). A remote host that `check_remote_host` refuses fails
  // the run before any end is set up. Ends are set up in order; one that fails ends the
  // run and those before it stay. Fails with "path1 and path2 cannot both be folders", the
  // errors of reading the configuration and of `AddPath`, or, after printing the hint to use
  // the single-path form, "remote install failed".
  Status run(action::ActionLogger& logger, const install::ReadConfig& read_config,
             const install::AskYesNo& ask, const RunRemoteInstall& remote = run_remote_install) &&;
};

}  // namespace dovranel::two_location

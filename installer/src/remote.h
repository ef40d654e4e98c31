// Installing dovranel on another machine, or adding a path there, over the system's `ssh` and
// `scp`; and the receiving side, `dovranel internal receive`, run there.
//
// The sending side (`RemoteInstall`) probes whether the other machine already runs the program,
// copies the executable when it does not, copies the install information (`dovranel_init.json`:
// the account's credentials, settings and the new synchronised path) into the remote user's home
// directory, and runs `internal receive` there. Authentication, host keys and user names are the
// business of `ssh` and `scp` and their configuration.
//
// Safety:
//  - `ssh` and `scp` are started directly with their arguments as a vector, never through a
//    local shell; the host comes after "--", and a host that begins with "-" (which either tool
//    would read as an option, such as "-oProxyCommand=...") is refused before anything runs. The
//    commands run on the other machine are fixed texts: nothing the user typed is in them.
//  - The install information holds the login token and the end-to-end value: its local copy is
//    owner-only from its creation (so is the copy `scp` makes of it), and the receiving side
//    deletes it as soon as it has read it, whether what follows succeeds or not. When the remote
//    step fails, the sending side also asks the other machine to remove it.
//  - The other machine receives this machine's configured end-to-end value (the one its roots
//    use), never one from elsewhere.
//  - The receiving side takes only a missing `Config.toml` for a new installation: an existing
//    one that cannot be read is reported and left as it is; one set up for another account or
//    another source of truth is warned about and keeps its own settings.
//
// Thread rules: synchronous (child programs are waited for); never on a runtime thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action.h"
#include "config.h"
#include "install.h"

namespace dovranel::remote {

// The install information's file name in the remote user's home directory.
inline constexpr std::string_view kInstallInfoName = "dovranel_init.json";

// What the receiving side needs: the entry to add, and for a new installation the account and
// the settings. Written as compact JSON with the four members in this order.
struct RemoteInstallInfo {
  config::Sync sync;
  config::Credentials credentials;
  config::PropagatedConfig prop;
  config::SetupDetail detail;

  friend bool operator==(const RemoteInstallInfo&, const RemoteInstallInfo&) = default;
};

// {"sync":...,"credentials":...,"prop":...,"detail":...} without blanks. Fails like `write_json`
// for texts that are not UTF-8.
Result<std::string> encode_install_info(const RemoteInstallInfo& info);
// All four members required ("missing field `<key>`"); unknown members ignored; a key given
// twice refused.
Result<RemoteInstallInfo> decode_install_info(std::string_view text);

// Refuses a host text that `ssh` or `scp` could take for something other than a host: empty, or
// beginning with "-". Fails with "refusing host <quoted host>: it must not be empty or begin
// with \"-\"".
Status check_remote_host(std::string_view host);

// The remote commands, each one argument to `ssh` (run by the remote user's shell).
inline const std::vector<std::string> kProbeWords = {"source", ".profile;", "dovranel",
                                                     "--version"};
inline const std::vector<std::string> kAddWords = {"source",   ".profile;", "dovranel",
                                                   "internal", "receive",   "dovranel_init.json"};
inline const std::vector<std::string> kUnameWords = {"uname"};
inline const std::vector<std::string> kStartWords = {
    "chmod", "+x", "dovranel", "&&", "./dovranel", "internal", "receive", "dovranel_init.json"};
inline const std::vector<std::string> kRemoveInfoWords = {"rm", "-f", "dovranel_init.json"};

// The sending side: one end of a `sync` on another machine.
struct RemoteInstall {
  std::string host;             // before the colon of "host:path", a user name and "@" included
  std::filesystem::path path;   // on the other machine, as typed
  std::string folder = "default";
  std::vector<std::string> exclude;
  config::Mode mode;
  action::ActionLogger logger;

  // Checks the host and that `ssh` can be started; reads this machine's configuration (setup
  // first when needed) and `detail.toml`; probes the other machine; copies the install
  // information (and, when the program is not installed there, first checks that the machine
  // runs Linux and copies the executable); runs `internal receive` there. Prints "Remote setup
  // complete!" at the end. Fails with "ssh command not in PATH on local machine.", "Unable to
  // ssh from local machine.", "Permission denied", "got <status>", "remote install is only
  // supported for Linux targets", "loading executable: <cause>", the host refusal, or the
  // errors of reading the configuration and of `scp`.
  Status run() &&;

  // Runs `ssh -- <host> <words joined by spaces>` with its output shown and kept. Fails with
  // "Permission denied" when either stream holds that text, "got <status>" when it did not
  // succeed, or the failure to run it.
  Result<action::CommandOutput> ssh(const std::vector<std::string>& words);
  // Writes `contents` to a file `name` in a fresh owner-only temporary directory and copies it
  // with `scp -- <file> <host>:` into the remote user's home directory; the temporary directory
  // is removed in every case. Fails with "creating tempdir: <cause>", `create`'s errors, "can't
  // convert path to string", or "scp returned <status>".
  Status write_and_scp(std::string_view contents, const std::string& name);
};

// The receiving side, run on the other machine by `dovranel internal receive <install-info>`.
struct ReceiveRemoteInstall {
  std::filesystem::path install_info;
  // The executable a new installation moves into the main directory; none: the running one.
  std::optional<std::filesystem::path> executable;

  // Reads and deletes the install information; with no `Config.toml` in the main directory
  // writes a new installation from it (a new `unique_id`), otherwise keeps the configuration
  // (warning when it names another account or another source of truth); then adds the path,
  // replacing entries that overlap it. Fails with "reading install info: <cause>",
  // "deserializing: <cause>", "running remote setup: <cause>", "reading newly-written config:
  // <cause>", "the existing Config.toml could not be read and was left as it is: <cause>", or
  // `AddPath`'s errors.
  Status run(action::ActionLogger& logger) &&;
};

}  // namespace dovranel::remote

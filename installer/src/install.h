// Writing an installation, and adding and removing synchronised paths in `Config.toml`.
//
// `Setup::run` turns the decisions of setup into files: the owner-only main directory, the lines
// in the user's shell login files, `Config.toml`, `detail.toml` and the executable inside the
// main directory. `AddPath` and `RemovePath` edit the `sync` list of `Config.toml`. Every effect
// is reported on the action log.
//
// Safety: the login lines quote the absolute paths they name in POSIX single quotes, so a main
// directory holding spaces, quotes, "$" or backticks neither breaks the login shell nor runs
// anything. Configuration files are written owner-only, atomically and durably (`create`). An
// edit of `Config.toml` holds an advisory lock on "Config.toml.lock" beside it from reading the
// file to writing it back, so two edits at once never lose an update; a refused edit leaves the
// file byte for byte as it was.
//
// Thread rules: synchronous; any thread. Concurrent edits of one main directory, in one process
// or several, are serialised by the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "action.h"
#include "config.h"

namespace dovranel::install {

// The executable's name inside the main directory.
inline constexpr std::string_view kExecutableName = "dovranel";
// The setup choices' file inside the main directory.
inline constexpr std::string_view kDetailFileName = "detail.toml";
// The lock file beside `Config.toml`.
inline constexpr std::string_view kConfigLockName = "Config.toml.lock";
// The example route's host in every configuration setup writes (a documentation domain).
inline constexpr std::string_view kExampleRouteHost = "sync.example.com";
inline constexpr uint16_t kExampleRoutePort = 1234;

// Holds the advisory lock beside `Config.toml` in a main directory until destroyed.
class ConfigLock {
 public:
  // Waits for the lock on `maindir`/Config.toml.lock (created owner-only if missing). Fails with
  // "locking <path>: <cause>".
  static Result<ConfigLock> take(const std::filesystem::path& maindir);

  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&&) = delete;
  ConfigLock(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The shell lines setup adds to the login files, for an absolute main directory.
// Start on login: "# This ensures that the dovranel daemon runs on login:\nif test -f '<exe>';
// then '<exe>' daemon start --quiet; fi", <exe> the main directory joined with `dovranel`.
std::string start_on_login_block(const std::filesystem::path& abs_maindir);
// Search path: "export PATH='<main directory>':\"$PATH\"".
std::string search_path_line(const std::filesystem::path& abs_maindir);

// The decisions of setup, written by `run`.
struct Setup {
  std::filesystem::path maindir;
  config::Credentials credentials;  // its end-to-end value is replaced by the detail's
  action::ActionLogger logger;
  config::PropagatedConfig prop;
  config::SetupDetail detail;
  Uuid unique_id;
  bool overwrite = false;  // whether `Config.toml` is written
  // The executable to install as `dovranel` in the main directory; none: the running one.
  std::optional<std::filesystem::path> executable;

  // In order: the main directory made (or restricted to) mode 0700, the login lines appended to
  // the existing ".profile" and ".bash_profile" of the home directory (none is created),
  // `Config.toml` written when `overwrite` (no roots, the example route), `detail.toml`
  // written, the executable moved (or copied) into the main directory. Fails with
  // "could not create .dovranel directory: <cause>", `create`'s errors for `Config.toml`, or
  // "cannot get current exe: <cause>"; a login file, `detail.toml` or the executable that
  // cannot be written is reported on the log and survived.
  Status run() &&;
};

// Reads the configuration to edit (the setup entry's form runs setup first when needed).
using ReadConfig = std::function<Result<config::InitInfo>()>;
// Asks a yes/no question with a default answer; fails when no answer can be read.
using AskYesNo = std::function<Result<bool>(std::string_view question, bool default_yes)>;

// Adds one local directory to the configuration.
struct AddPath {
  config::Sync sync;
  // Entries that overlap the new one are removed without a question.
  bool replace_conflicts = false;

  // Reads the configuration with `read_config`; expands a leading "~/" to the home directory;
  // creates a missing directory (logged "Created"); stores the canonical path. Entries whose
  // path is the new one's or lies inside it or around it, in any folder, are removed without a
  // question when `replace_conflicts` is set or when they equal the new entry; for any other the
  // user is asked "New path conflicts with existing path <p>. Stop syncing it?" (default yes),
  // and no fails with "conflict". The new entry goes to the end of the list and `Config.toml`
  // is written. Fails with "Creating directory: <cause>", "canonicalizing path: <cause>",
  // "getting metadata: <cause>", "not a directory", "conflict", or the errors of reading and
  // writing the configuration; `Config.toml` is unchanged on every failure but its own write.
  Status run(action::ActionLogger& logger, const ReadConfig& read_config, const AskYesNo& ask) &&;
};

// Whether `path` (a leading "~/" expanded) can become a root without changing anything: it is a
// directory (or a link to one), or it is missing and the nearest ancestor that exists is one.
// Fails with "<path> is not a directory" (naming the path, or the ancestor, that is not) or
// "getting metadata of <path>: <cause>". Changes nothing.
Status check_new_root(const std::filesystem::path& path);

// Removes a path from the configuration of `maindir()` (setup is not offered).
struct RemovePath {
  std::filesystem::path path;

  // Removes every entry, whatever its folder, whose path is the given path, its canonical form,
  // or whose own canonical form is one of those (an entry whose directory is gone is matched by
  // its stored path). Fails with "<path> is not a path that's currently being synced (current
  // paths are: [\"<p1>\", ...])" when none matches, or with the errors of reading and writing
  // the configuration.
  Status run(action::ActionLogger& logger) &&;
};

// The last plain name among the components of `path` (the root, "." and ".." skipped), through
// `path_to_string`, or the empty text.
std::string last_component(const std::filesystem::path& path);

// A folder name for a path: the last component of the configured root with that path, else the
// path's own last component (for a local path, of its canonical form when it has none), else
// "default". A remote path is never resolved on this machine.
std::string infer_folder_name(const config::PathSpec& spec);

}  // namespace dovranel::install

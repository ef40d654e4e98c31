/*
 * Creates an installation in the main directory and later changes the list of synchronised roots
 * kept there. `Setup::run` makes the directory first, because the lock, the configuration, the
 * setup details and the executable all go inside it. `AddPath::run` and `RemovePath::run` work out
 * which path is meant and then pass a small edit function to `edit_config`, which reads, changes
 * and writes `Config.toml` under one `ConfigLock`. An edit that returns an error therefore leaves
 * the stored file as it was.
 */
#include "install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <iostream>
#include <system_error>

#include "base/file.h"

namespace dovranel::install {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kContinuing = "Continuing anyway, run with --reinstall to retry";

// On POSIX systems `std::filesystem` reports errno values in its error codes, so the number can be
// passed on unchanged.
Error from_error_code(const std::error_code& ec) { return Error::from_errno(ec.value()); }

Status set_owner_only(const fsys::path& dir) {
  if (::chmod(dir.c_str(), 0700) != 0) return Error::from_errno(errno);
  return {};
}

// The main directory, never present with wider permissions than 0700: made in a fresh
// temporary directory and renamed into place, or made in place when the rename cannot be done.
Status make_main_directory(const fsys::path& maindir) {
  std::error_code ec;
  // An existing directory keeps its contents and only has its mode tightened, so a repeated setup
  // does not start from an empty directory.
  if (fsys::exists(maindir, ec)) return set_owner_only(maindir);
  fsys::path parent = maindir.parent_path();
  if (!parent.empty()) {
    Status made = file::create_dirs_blocking(parent);
    if (!made.ok()) return made;
  }
  // `mkdtemp` replaces the X's in place, which is why the path is held in a writable string.
  std::string templ = (fsys::temp_directory_path(ec) / "dovranel-setup-XXXXXX").native();
  if (ec) return from_error_code(ec);
  if (::mkdtemp(templ.data()) == nullptr) return Error::from_errno(errno);
  const fsys::path temp(templ);
  // Runs on every return below. After a successful rename only the emptied temporary directory is
  // left to remove; after a failed one the staged directory goes with it. It refers to `temp`,
  // which must stay declared before it.
  struct RemoveTemp {
    const fsys::path& p;
    ~RemoveTemp() {
      std::error_code ignored;
      fsys::remove_all(p, ignored);
    }
  } cleanup{temp};
  const fsys::path staged = temp / "tmp";
  if (::mkdir(staged.c_str(), 0700) != 0) return Error::from_errno(errno);
  // The umask can take bits away from the mode given to `mkdir`: 0700 under a umask of 0277
  // becomes 0500. `chmod` ignores the umask and sets exactly 0700.
  DOVRANEL_TRY(set_owner_only(staged));
  if (::rename(staged.c_str(), maindir.c_str()) != 0) {
    // Another file system, for instance: make it in place.
    if (::mkdir(maindir.c_str(), 0700) != 0) return Error::from_errno(errno);
    DOVRANEL_TRY(set_owner_only(maindir));
  }
  // A new directory entry is only durable once its parent is synced. A bare relative name such as
  // `.dovranel` has an empty parent, which stands for the current directory.
  return file::sync_dir_blocking(parent.empty() ? fsys::path(".") : parent);
}

fsys::path home_or_empty() {
  if (auto home = config::home_dir()) return *home;
  std::cerr << "Could not get home directory" << std::endl;
  return {};
}

// Moves the executable into place, or copies it when it cannot be moved (another file system);
// the copy goes to a sibling first so that a running `dovranel` is replaced, not overwritten.
Status install_executable(const fsys::path& exe, const fsys::path& target) {
  // Rename replaces an existing target in one step. If both paths already name the same file it
  // succeeds without doing anything, so running the installed executable needs no special case.
  if (::rename(exe.c_str(), target.c_str()) == 0) return {};
  std::error_code ec;
  fsys::path sibling = target;
  sibling += ".new";
  // Overwriting is allowed so that a sibling left by an interrupted run does not block this one.
  fsys::copy_file(exe, sibling, fsys::copy_options::overwrite_existing, ec);
  if (ec) return from_error_code(ec);
  // The sibling shares the target's directory, so this rename does not cross file systems. The
  // error is taken before the cleanup, which could change errno.
  if (::rename(sibling.c_str(), target.c_str()) != 0) {
    Error e = Error::from_errno(errno);
    fsys::remove(sibling, ec);
    return e;
  }
  return {};
}

// Reads `Config.toml` of `maindir` under its lock, lets `edit` change the configuration, and
// writes the result back. Nothing is written when `edit` fails.
Status edit_config(action::ActionLogger& logger, const fsys::path& maindir,
                   const std::function<Status(config::UserConfig&)>& edit) {
  // Held until the function returns, so reading and writing form one step. Otherwise two commands
  // could start from the same list, and the later write would drop the earlier one's change.
  DOVRANEL_TRY_ASSIGN(ConfigLock lock, ConfigLock::take(maindir));
  DOVRANEL_TRY_ASSIGN(config::InitInfo info, config::InitInfo::create(maindir));
  DOVRANEL_TRY(edit(info.config));
  // The file is rebuilt from the record, so comments added by hand and unknown keys are lost. The
  // text is complete before the file is touched.
  DOVRANEL_TRY_ASSIGN(std::string text, info.config.to_toml());
  return logger.create(maindir / config::kConfigFileName, text);
}

// "~/x" (or "~\x") with the home directory in place of the tilde; any other path unchanged.
fsys::path expand_tilde(const fsys::path& p) {
  // With the home directory /home/u, `~/docs` becomes /home/u/docs. A lone `~` and the form
  // `~bob/docs` stay as they are.
  const std::string& s = p.native();
  if (!valid_utf8(s) || s.size() < 2 || s[0] != '~' || (s[1] != '/' && s[1] != '\\')) return p;
  return home_or_empty() / s.substr(2);
}

}  // namespace

// ---- The lock ------------------------------------------------------------------------------

Result<ConfigLock> ConfigLock::take(const fsys::path& maindir) {
  const fsys::path path = maindir / kConfigLockName;
  // The directory must already exist, since `O_CREAT` makes only the file. `O_CLOEXEC` keeps
  // started programs from inheriting the descriptor, which would hold the lock after this process
  // closes its own. `O_NOFOLLOW` refuses a symbolic link under the lock's name.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ann_err(Error::from_errno(errno), "locking " + path_to_string(path));
  // Waits without a time limit while another process holds the lock; a signal merely restarts the
  // wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Error e = Error::from_errno(errno);
    ::close(fd);
    return ann_err(e, "locking " + path_to_string(path));
  }
  return ConfigLock(fd);
}

// The source is left with -1, so exactly one object closes the descriptor.
ConfigLock::ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ConfigLock::~ConfigLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

// ---- Writing the installation ----------------------------------------------------------------

std::string start_on_login_block(const fsys::path& abs_maindir) {
  // The `test -f` guard keeps logins quiet once the executable has been removed.
  std::string q = action::shell_quote((abs_maindir / kExecutableName).native());
  return fmt::format(
      "# This ensures that the dovranel daemon runs on login:\nif test -f {}; then {} daemon "
      "start --quiet; fi",
      q, q);
}

// The directory comes first, so its executable is found before others of the same name. `$PATH`
// stands outside the quoted directory, so the shell expands it at login.
std::string search_path_line(const fsys::path& abs_maindir) {
  return fmt::format("export PATH={}:\"$PATH\"", action::shell_quote(abs_maindir.native()));
}

// Failing to make the directory, to write the configuration or to find the executable ends the
// run. Failures with the login files, the detail file or moving the executable are only logged,
// and the result is still success.
Status Setup::run() && {
  // The passphrase chosen at setup replaces the one in the credentials, even when it is absent, so
  // both written files agree.
  credentials.e2e_encryption_password = detail.e2e_encryption_password;

  DOVRANEL_TRY(ann_err(make_main_directory(maindir), "could not create .dovranel directory"));
  std::error_code ec;
  // The login lines name the directory absolutely: a login shell starts elsewhere.
  fsys::path abs_maindir = fsys::absolute(maindir, ec);
  if (ec) abs_maindir = maindir;

  const fsys::path home = home_or_empty();
  std::vector<fsys::path> login_files;
  for (const char* name : {".profile", ".bash_profile"}) {
    fsys::path candidate = home / name;
    // Login files are not created here; when both exist, both receive the lines.
    if (fsys::exists(candidate, ec)) login_files.push_back(candidate);
  }
  const fsys::path installed = abs_maindir / kExecutableName;
  if (detail.start_on_login && valid_utf8(installed.native())) {
    for (const auto& file : login_files) {
      Status added = logger.append(file, start_on_login_block(abs_maindir));
      if (!added.ok()) {
        logger.act(action::ActionKind::Error,
                   fmt::format("Failed to add code to start dovranel automatically to {}: {}",
                               action::quoted_path(file), added.error().text()));
        logger.act(action::ActionKind::Error, kContinuing);
      }
    }
  }
  if (detail.add_to_path && valid_utf8(abs_maindir.native())) {
    for (const auto& file : login_files) {
      Status added = logger.append(file, search_path_line(abs_maindir));
      if (!added.ok()) {
        logger.act(action::ActionKind::Error, fmt::format("Failed to append PATH update to {}: {}",
                                                  path_to_string(file), added.error().text()));
        logger.act(action::ActionKind::Error, kContinuing);
      }
    }
  }

  // The new configuration has no roots. Without `overwrite`, `Config.toml` is left alone.
  if (overwrite) {
    config::UserConfig config;
    config.credentials = credentials;
    config.prop = prop;
    config.unique_id = unique_id;
    config.routes[Uuid{}] = config::Route{std::string(kExampleRouteHost), kExampleRoutePort, false};
    DOVRANEL_TRY_ASSIGN(std::string text, config.to_toml());
    DOVRANEL_TRY_ASSIGN(ConfigLock lock, ConfigLock::take(maindir));
    DOVRANEL_TRY(logger.create(maindir / config::kConfigFileName, text));
  }

  const fsys::path detail_path = maindir / kDetailFileName;
  // The lambda gives the `DOVRANEL_TRY` macros their own function to return from, so a failure
  // here is logged instead of ending the setup.
  Status detail_written = [&]() -> Status {
    DOVRANEL_TRY_ASSIGN(std::string text, to_toml(detail));
    return logger.create(detail_path, text);
  }();
  if (!detail_written.ok()) {
    logger.act(action::ActionKind::Error,
               fmt::format("Error writing {}: {}", path_to_string(detail_path),
                           detail_written.error().text()));
  }

  std::optional<fsys::path> exe = executable ? executable : config::executable_path();
  if (!exe) return Error("cannot get current exe: cannot read /proc/self/exe");
  const fsys::path target = maindir / kExecutableName;
  Status moved = install_executable(*exe, target);
  if (moved.ok()) {
    logger.log_path_action("Created", target);
  } else {
    logger.act(action::ActionKind::Error, fmt::format("Failed to move executable to {}: {}",
                                              path_to_string(target), moved.error().text()));
    logger.act(action::ActionKind::Error, kContinuing);
  }
  return {};
}

// ---- Adding and removing paths ---------------------------------------------------------------

Status check_new_root(const fsys::path& path) {
  // Only looks and creates nothing. For /data/a/b where just /data exists, the loop climbs twice
  // and accepts if /data is a directory.
  fsys::path at = expand_tilde(path);
  for (;;) {
    std::error_code ec;
    const fsys::file_status st = fsys::status(at, ec);
    // The type is tested before `ec`, because a missing path may set `ec` too and must lead to the
    // parent, not to an error.
    if (st.type() != fsys::file_type::not_found) {
      if (ec) return ann_err(from_error_code(ec), "getting metadata of " + path_to_string(at));
      if (fsys::is_directory(st)) return {};
      return Error(path_to_string(at) + " is not a directory");
    }
    // Not there: the directory would be made inside the nearest ancestor that is.
    const fsys::path parent = at.parent_path();
    // Ends the climb for a relative path, whose last parent is empty, and for the root directory,
    // which is its own parent.
    if (parent.empty() || parent == at) return {};
    at = parent;
  }
}

Status AddPath::run(action::ActionLogger& logger, const ReadConfig& read_config,
                    const AskYesNo& ask) && {
  // Only the main directory is used from this reading, but a configuration that cannot be read
  // stops the command before any directory is made.
  DOVRANEL_TRY_ASSIGN(config::InitInfo info, read_config());
  fsys::path path = expand_tilde(sync.path);
  std::error_code ec;
  // The link itself is examined, so a dangling link counts as present; no directory is made for it
  // and `canonical` then fails.
  if (!fsys::exists(fsys::symlink_status(path, ec))) {
    fsys::create_directories(path, ec);
    if (ec) return ann_err(from_error_code(ec), "Creating directory");
    logger.log_path_action("Created", path);
  }
  // Resolving links gives an absolute path, so the overlap test below compares the new root's real
  // place and not the spelling the user gave.
  fsys::path canonical = fsys::canonical(path, ec);
  if (ec) return ann_err(from_error_code(ec), "canonicalizing path");
  fsys::file_status st = fsys::status(canonical, ec);
  if (ec) return ann_err(from_error_code(ec), "getting metadata");
  if (!fsys::is_directory(st)) return Error("not a directory");
  sync.path = canonical;

  // Read again under the lock: what another edit wrote since is kept.
  return edit_config(logger, info.maindir, [&](config::UserConfig& config) -> Status {
    std::vector<config::Sync> kept;
    // With /data and /data/ab stored, adding /data/a raises the question for /data only and keeps
    // /data/ab.
    for (config::Sync& entry : config.sync) {
      // Overlapping roots cannot be synchronised side by side, whatever their folders: one
      // tree would hold the other.
      if (!config::paths_overlap(entry.path, sync.path)) {
        kept.push_back(std::move(entry));
        continue;
      }
      // An identical entry is dropped without asking and added again at the end, so repeating a
      // command leaves one entry.
      if (replace_conflicts || entry == sync) continue;
      DOVRANEL_TRY_ASSIGN(bool stop,
                    ask(fmt::format("New path conflicts with existing path {}. Stop syncing it?",
                                    path_to_string(entry.path)),
                        true));
      // Entries already moved out of `config.sync` do not matter here, since `edit_config`
      // discards the record on an error.
      if (!stop) return Error("conflict");
    }
    kept.push_back(sync);
    config.sync = std::move(kept);
    return {};
  });
}

Status RemovePath::run(action::ActionLogger& logger) && {
  fsys::path dir = config::maindir();
  std::error_code ec;
  fsys::path canonical = fsys::canonical(path, ec);
  // The directory may have been deleted since; the path is then compared as given.
  if (ec) canonical = path;
  // Compares the given and the resolved path with the stored and the resolved entry. If /link
  // points to /data and /data is stored, giving /link still matches, and a root whose directory is
  // gone matches by its stored spelling.
  auto matches = [&](const fsys::path& stored) {
    if (config::same_path(stored, path) || config::same_path(stored, canonical)) return true;
    std::error_code stored_ec;
    fsys::path stored_canonical = fsys::canonical(stored, stored_ec);
    return !stored_ec && (config::same_path(stored_canonical, path) ||
                          config::same_path(stored_canonical, canonical));
  };
  return edit_config(logger, dir, [&](config::UserConfig& config) -> Status {
    std::vector<config::Sync> kept;
    std::vector<std::string> current;
    for (config::Sync& entry : config.sync) {
      // Taken before the move below, which may leave `entry.path` empty.
      current.push_back(path_to_string(entry.path));
      if (!matches(entry.path)) kept.push_back(std::move(entry));
    }
    // Equal counts mean that nothing matched; moved-from entries still count in `config.sync`.
    if (kept.size() == config.sync.size()) {
      return Error(fmt::format(
          "{} is not a path that's currently being synced (current paths are: {})",
          path_to_string(path), action::quoted_list(current)));
    }
    config.sync = std::move(kept);
    return {};
  });
}

std::string last_component(const fsys::path& path) {
  // Walks backwards because a trailing separator yields an empty last component: /data/a/ gives
  // `a`, while / gives an empty text.
  for (auto it = path.end(); it != path.begin();) {
    --it;
    const std::string& name = it->native();
    if (name.empty() || name == "." || name == ".." || name == "/") continue;
    return path_to_string(*it);
  }
  return "";
}

std::string infer_folder_name(const config::PathSpec& spec) {
  const auto* remote = std::get_if<config::PathSpec::Remote>(&spec.value);
  const fsys::path& path =
      remote ? remote->path : std::get<config::PathSpec::Local>(spec.value).path;
  // An unreadable configuration is no failure here; the name then comes from the path alone.
  if (auto info = config::InitInfo::create(config::maindir()); info.ok()) {
    for (const config::Sync& entry : info->config.sync) {
      if (!config::same_path(entry.path, path)) continue;
      std::string name = last_component(entry.path);
      return name.empty() ? "default" : name;
    }
  }
  std::string name = last_component(path);
  // A remote path names a place on the other machine: it is not resolved here.
  if (name.empty() && !remote) {
    // A path such as `.` has no name of its own; resolved in /home/u/docs it gives `docs`.
    std::error_code ec;
    fsys::path canonical = fsys::canonical(path, ec);
    if (!ec) name = last_component(canonical);
  }
  return name.empty() ? "default" : name;
}

}  // namespace dovranel::install

/*
 * Sends one sync entry, with the account, settings and setup choices it needs, to another machine
 * as a JSON document, and consumes that document on arrival. The sender first probes over `ssh`;
 * the outcome decides between adding a path, stopping, and uploading the executable before the
 * document. In both uploading branches the document is copied before the remote command that reads
 * it, and its removal is requested if either step fails. The receiver reads and deletes the
 * document, writes an installation if there is no configuration, and then adds the entry through
 * `install::AddPath`. The encoder and the decoder run on different machines, so their member names
 * must stay in step.
 */
#include "remote.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/common.h"
#include "base/file.h"
#include "base/jsonrec.h"
#include "setup.h"

// POSIX leaves this declaration to the program; the child started in `try_start` gets this
// process's environment through it.
extern char** environ;

namespace dovranel::remote {

namespace fsys = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Looked for as a substring of both output streams in `RemoteInstall::ssh`, and reused as the text
// of the resulting error.
constexpr std::string_view kPermissionDenied = "Permission denied";

// Puts a blank between words and quotes nothing, so `&&` and `;` reach the remote shell as
// operators: {"rm", "-f", "x"} becomes "rm -f x". Words with blanks or shell characters of their
// own would therefore be split or interpreted there.
std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Whether `program` can be started: it runs with "-V", its output discarded. The result is the
// errno of a failed start, or 0.
int try_start(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With `/dev/null` as its input, the trial run cannot swallow anything typed ahead for a later
  // question.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child inherits no descriptor from 3 upwards, so files this process has open stay out of
  // it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string name = program, flag = "-V";
  char* argv[] = {name.data(), flag.data(), nullptr};
  pid_t pid = -1;
  // `posix_spawnp` returns the error number itself and does not report through `errno`; it also
  // searches `PATH`, so ENOENT means the program was not found.
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return spawned;
  int status = 0;
  // Reaps the child so that no zombie remains, retrying when a signal interrupts the wait. The
  // exit status is ignored: a program that starts and then fails still counts as startable.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

// A temporary directory removed with everything in it when this goes.
struct TempDir {
  fsys::path path;
  ~TempDir() {
    // The overload with an error code is used because an exception leaving a destructor would end
    // the process.
    std::error_code ignored;
    if (!path.empty()) fsys::remove_all(path, ignored);
  }
};

Result<fsys::path> make_temp_dir() {
  std::error_code ec;
  fsys::path base = fsys::temp_directory_path(ec);
  if (ec) return Error::from_errno(ec.value());
  std::string templ = (base / "dovranel-remote-XXXXXX").native();
  // `mkdtemp` replaces the six X characters in place, so `templ` holds the real name only after
  // this call.
  if (::mkdtemp(templ.data()) == nullptr) return Error::from_errno(errno);  // mode 0700
  return fsys::path(templ);
}

// This machine's setup choices for the other machine.
config::SetupDetail detail_for_remote(action::ActionLogger& logger, const config::InitInfo& info) {
  const fsys::path path = info.maindir / install::kDetailFileName;
  config::SetupDetail detail;
  Result<Bytes> bytes = file::read_file_blocking(path);
  // A file that cannot be read and one that cannot be parsed both end in the defaults below, so a
  // bad `detail.toml` does not stop the remote installation.
  Result<config::SetupDetail> read =
      bytes.ok() ? config::read_setup_detail(std::string_view(
                       reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                 : Result<config::SetupDetail>(bytes.error());
  if (read.ok()) {
    detail = *read;
  } else {
    logger.act(action::ActionKind::Error,
               fmt::format("Could not read {}, using defaults...", path_to_string(path)));
    detail.start_on_login = true;
    detail.add_to_path = true;
  }
  // The value this machine's roots seal with: the other machine's roots must use the same one.
  detail.e2e_encryption_password = info.config.credentials.e2e_encryption_password;
  return detail;
}

// The link itself is examined, not its target, so a dangling symbolic link counts as an existing
// configuration and the receiver does not start a new installation over it.
bool config_file_exists(const fsys::path& maindir) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(maindir / config::kConfigFileName, ec));
}

}  // namespace

// ---- The install information -----------------------------------------------------------------

Result<std::string> encode_install_info(const RemoteInstallInfo& info) {
  // This JSON type keeps members in insertion order, so the order of these assignments is the
  // order in the text.
  Json j = Json::object();
  DOVRANEL_TRY_ASSIGN(j["sync"], write_json(info.sync));
  DOVRANEL_TRY_ASSIGN(j["credentials"], write_json(info.credentials));
  DOVRANEL_TRY_ASSIGN(j["prop"], write_json(info.prop));
  DOVRANEL_TRY_ASSIGN(j["detail"], write_json(info.detail));
  return j.dump();
}

jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, RemoteInstallInfo& out) {
  // Filled separately and moved at the end, so `out` is untouched when a member is missing or
  // malformed.
  RemoteInstallInfo info;
  if (auto f = jsonrec::read_record(
          n, key, "RemoteInstallInfo",
          {jsonrec::required("sync", info.sync), jsonrec::required("credentials", info.credentials),
           jsonrec::required("prop", info.prop), jsonrec::required("detail", info.detail)}))
    return f;
  out = std::move(info);
  return {};
}

Result<RemoteInstallInfo> decode_install_info(std::string_view text) {
  DOVRANEL_TRY_ASSIGN(Json j, config::parse_json(text));
  return jsonrec::read_value<RemoteInstallInfo>(j);
}

Status check_remote_host(std::string_view host) {
  // Emptiness is tested first because `front()` on an empty text is undefined. Just the first
  // character is judged: "-v" is refused, "user@host" passes.
  if (host.empty() || host.front() == '-') {
    return Error(fmt::format("refusing host {}: it must not be empty or begin with \"-\"",
                             action::quoted_form(host)));
  }
  return ok_status();
}

// ---- The sending side ----------------------------------------------------------------------

Result<action::CommandOutput> RemoteInstall::ssh(const std::vector<std::string>& words) {
  DOVRANEL_TRY(check_remote_host(host));
  const std::vector<std::string> args = {"--", host, join_words(words)};
  logger.log_command("ssh", args);
  DOVRANEL_TRY_ASSIGN(action::CommandOutput result, run_and_forward(action::Command{"ssh", args}));
  // Tested before the exit status, which would give just "got <status>". The separate error kind
  // lets `run` stop at a refused login instead of taking it for a missing program.
  if (result.out.find(kPermissionDenied) != std::string::npos ||
      result.err.find(kPermissionDenied) != std::string::npos) {
    return Error(std::string(kPermissionDenied), ErrorKind::PermissionDenied);
  }
  if (!result.status.success()) return Error("got " + result.status.to_string());
  return result;
}

Status RemoteInstall::write_and_scp(std::string_view contents, const std::string& name) {
  DOVRANEL_TRY(check_remote_host(host));
  DOVRANEL_TRY_ASSIGN(fsys::path dir, ann_err(make_temp_dir(), "creating tempdir"));
  // Declared as soon as the directory exists, so each return below removes it. The returned `scp`
  // result is computed before this destructor runs, so the file is still there during the copy.
  TempDir cleanup{dir};
  const fsys::path file = dir / name;
  // `create` writes owner-only from the first byte: the copy `scp` makes keeps that mode.
  DOVRANEL_TRY(logger.create(file, contents));
  if (!valid_utf8(file.native())) return Error("can't convert path to string");
  return logger.run_command("scp", {"--", file.native(), host + ":"});
}

Status RemoteInstall::run() && {
  DOVRANEL_TRY(check_remote_host(host));
  if (const int e = try_start("ssh"); e != 0) {
    if (e == ENOENT) return Error("ssh command not in PATH on local machine.");
    return Error("Unable to ssh from local machine.");
  }
  // This may lead the user through a whole setup, so it comes after the host and `ssh` checks,
  // which could make that effort pointless.
  DOVRANEL_TRY_ASSIGN(config::InitInfo info, setup::MaybeSetupAndReadConfig{}.run());
  RemoteInstallInfo doc;
  doc.sync = config::Sync{path, mode, folder, exclude};
  doc.credentials = info.config.credentials;
  doc.prop = info.config.prop;
  doc.detail = detail_for_remote(logger, info);
  DOVRANEL_TRY_ASSIGN(std::string json, encode_install_info(doc));

  // Once the install information may be on the other machine, a failure asks it to go.
  auto remove_info_on_failure = [this](Status s) -> Status {
    // Starts `ssh` directly and drops the result, so the caller sees the failure that mattered and
    // not that of the clean-up.
    if (!s.ok()) {
      const std::vector<std::string> args = {"--", host, join_words(kRemoveInfoWords)};
      logger.log_command("ssh", args);
      (void)run_and_forward(action::Command{"ssh", args});
    }
    return s;
  };

  // Any failure except a refused login leads to the installing branch, even a failed connection;
  // there `uname` must succeed before anything is copied.
  Result<action::CommandOutput> probe = ssh(kProbeWords);
  if (probe.ok()) {
    logger.act(action::ActionKind::Progress,
               "Dovranel is installed on the remote machine, adding sync path...");
    // A failed copy also triggers the removal, since part of the document may already have
    // arrived.
    DOVRANEL_TRY(remove_info_on_failure(write_and_scp(json, std::string(kInstallInfoName))));
    Result<action::CommandOutput> added = ssh(kAddWords);
    DOVRANEL_TRY(remove_info_on_failure(added.ok() ? Status() : Status(added.error())));
  } else if (probe.error().kind() == ErrorKind::PermissionDenied) {
    return std::move(probe).error();
  } else {
    logger.act(action::ActionKind::Progress,
               "Dovranel is not installed on the remote machine. Installing it...");
    DOVRANEL_TRY_ASSIGN(action::CommandOutput uname, ssh(kUnameWords));
    if (uname.out.find("Linux") == std::string::npos) {
      return Error("remote install is only supported for Linux targets");
    }
    DOVRANEL_TRY_ASSIGN(fsys::path exe, ann_err(get_bin_path(info.maindir), "loading executable"));
    DOVRANEL_TRY_ASSIGN(
        Bytes bytes,
        ann_err(ann_err(file::read_file_blocking(exe), "reading dovranel"), "loading executable"));
    DOVRANEL_TRY(write_and_scp(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
        std::string(install::kExecutableName)));
    // Sent after the executable, so a failed upload of the program leaves no credentials on the
    // other machine.
    DOVRANEL_TRY(remove_info_on_failure(write_and_scp(json, std::string(kInstallInfoName))));
    Result<action::CommandOutput> started = ssh(kStartWords);
    DOVRANEL_TRY(remove_info_on_failure(started.ok() ? Status() : Status(started.error())));
  }
  logger.act(action::ActionKind::Progress, "Remote setup complete!");
  return ok_status();
}

// ---- The receiving side --------------------------------------------------------------------

Status ReceiveRemoteInstall::run(action::ActionLogger& logger) && {
  const fsys::path dir = config::maindir();
  Result<Bytes> bytes = file::read_file_blocking(install_info);
  // It holds the login token and the end-to-end value: it goes once read, whatever follows.
  {
    std::error_code ignored;
    fsys::remove(install_info, ignored);
  }
  // Checked after the removal, so a file that could not be read is deleted as well.
  if (!bytes.ok()) return ann_err(bytes.error(), "reading install info");
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  DOVRANEL_TRY_ASSIGN(RemoteInstallInfo doc, ann_err(decode_install_info(text), "deserializing"));

  if (!config_file_exists(dir)) {
    // The values are positional and must follow the member order of `install::Setup`. The fresh id
    // keeps this machine distinct from the sender.
    install::Setup setup{dir,         doc.credentials, logger,          doc.prop,
                doc.detail,  Uuid::new_v4(),  /*overwrite=*/true, executable};
    DOVRANEL_TRY(ann_err(std::move(setup).run(), "running remote setup"));
    DOVRANEL_TRY(ann_err(config::InitInfo::create(dir), "reading newly-written config"));
  } else {
    Result<config::InitInfo> existing = config::InitInfo::create(dir);
    if (!existing.ok()) {
      return ann_err(existing.error(),
                     "the existing Config.toml could not be read and was left as it is");
    }
    const config::UserConfig& own = existing->config;
    // Differences in account or source of truth only warn: in this branch nothing from the
    // received credentials or settings is written, just the sync entry further down.
    if (own.credentials.user_id != doc.credentials.user_id) {
      logger.warn(fmt::format(
          "This machine is set up for another account ({}) than the sending machine ({}); the "
          "path is added to this machine's own account",
          action::quoted_form(own.credentials.user_id),
          action::quoted_form(doc.credentials.user_id)));
    }
    if (own.prop.source_of_truth != doc.prop.source_of_truth) {
      logger.warn(fmt::format(
          "This machine names another source of truth ({}) than the sending machine ({}); the "
          "path is synchronised through this machine's own",
          own.prop.source_of_truth, doc.prop.source_of_truth));
    }
  }

  const install::ReadConfig read_config = [dir] { return config::InitInfo::create(dir); };
  // Nobody can answer here, so a question is an error and not a silent yes; `replace_conflicts`
  // below makes `AddPath` remove overlapping entries without asking.
  const install::AskYesNo no_questions = [](std::string_view, bool) -> Result<bool> {
    return Error("no question can be asked while receiving an installation");
  };
  return install::AddPath{doc.sync, /*replace_conflicts=*/true}.run(logger, read_config,
                                                                    no_questions);
}

}  // namespace dovranel::remote

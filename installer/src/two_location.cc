/*
 * Expands a pair of locations into a list of one or two ends and sets them up in list order. The
 * work goes in passes: the configuration is read, the list is built, the hosts of the remote ends
 * are checked, and only then does a loop hand each end to `AddPath` or to the `remote` callback.
 * The checks need a pass of their own, as a refusal inside the last loop could come after the
 * first end was already set up.
 */
#include "two_location.h"

#include <fmt/format.h>

namespace dovranel::two_location {

config::Mode reverse(config::Mode mode) {
  switch (mode) {
    case config::Mode::Push:
      return config::Mode::Pull;
    case config::Mode::Pull:
      return config::Mode::Push;
    case config::Mode::PushPull:
      break;
  }
  return mode;
}

Status run_remote_install(remote::RemoteInstall install) { return std::move(install).run(); }

namespace {

// One end to set up: where, with which folder, and in which direction.
struct Target {
  config::PathSpec spec;
  std::string folder;
  config::Mode mode;
};

}  // namespace

Status CreateSync::run(action::ActionLogger& logger, const install::ReadConfig& read_config,
                       const install::AskYesNo& ask, const RunRemoteInstall& remote) && {
  // Only failure matters here: the value read is dropped, and an error returns before the "sync"
  // line is printed.
  DOVRANEL_TRY(read_config());
  logger.act(action::ActionKind::Progress,
             fmt::format("sync {} {}", to_string(path1), to_string(path2)));

  std::vector<Target> targets;
  const auto* folder1 = std::get_if<config::Location::Folder>(&path1.value);
  const auto* folder2 = std::get_if<config::Location::Folder>(&path2.value);
  if (folder1 != nullptr && folder2 != nullptr) {
    return Error("path1 and path2 cannot both be folders");
  }
  if (folder1 != nullptr) {
    // `mode` runs from path1 to path2, while an end's mode is seen from its own directory: a push
    // from a folder into a path is a pull for that path.
    targets.push_back({std::get<config::PathSpec>(path2.value), folder1->name, reverse(mode)});
  } else if (folder2 != nullptr) {
    targets.push_back({std::get<config::PathSpec>(path1.value), folder2->name, mode});
  } else {
    const config::PathSpec& first = std::get<config::PathSpec>(path1.value);
    // One name serves both ends; inferring it from each path apart could give two different
    // folders that never meet.
    const std::string folder = install::infer_folder_name(first);
    targets.push_back({first, folder, mode});
    targets.push_back({std::get<config::PathSpec>(path2.value), folder, reverse(mode)});
  }

  // A host that would be read as an option is refused before any end is set up.
  for (const Target& t : targets) {
    if (const auto* far = std::get_if<config::PathSpec::Remote>(&t.spec.value)) {
      DOVRANEL_TRY(remote::check_remote_host(far->host));
    }
  }
  for (const Target& t : targets) {
    if (targets.size() == 2) {
      logger.act(action::ActionKind::Progress,
                 fmt::format("{} sync dovranel://{} {}", action::dimmed("Rewrite:"), t.folder,
                             to_string(t.spec)));
    }
    if (const auto* local = std::get_if<config::PathSpec::Local>(&t.spec.value)) {
      install::AddPath add{config::Sync{local->path, t.mode, t.folder, exclude},
                           /*replace_conflicts=*/false};
      DOVRANEL_TRY(std::move(add).run(logger, read_config, ask));
      continue;
    }
    const auto& far = std::get<config::PathSpec::Remote>(t.spec.value);
    Status installed =
        remote(remote::RemoteInstall{far.host, far.path, t.folder, exclude, t.mode, logger});
    if (!installed.ok()) {
      // The cause goes to the log only; the returned error has a fixed text.
      logger.act(action::ActionKind::Error,
                 fmt::format("Remote install failed ({})", installed.error().text()));
      logger.act(action::ActionKind::Prompt, "You can use single-path syntax instead:\n");
      logger.act(action::ActionKind::Prompt,
                 fmt::format("{} (run on both machines)\n", action::bold("dovranel sync ~/code")));
      return Error("remote install failed");
    }
  }
  return ok_status();
}

}  // namespace dovranel::two_location

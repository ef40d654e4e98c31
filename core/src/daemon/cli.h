// The command line of the `dovranel` executable: its commands, arguments and checks, and `Opt`,
// the value an argument vector is parsed into. What each command does is the dispatcher's
// (main_lib.h); this module only parses.
//
// Help and version requests and usage errors are outcomes of the parse, not values: `parse_opt`
// returns what to print and the exit status, and `Opt::from_iter` prints it and ends the process.
//
// Thread rules: none; plain values and reentrant functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config.h"

namespace dovranel::cli {

// The program's name and version text, as `--version` prints them ("dovranel 0.1.0").
inline constexpr std::string_view kProgramName = "dovranel";
inline constexpr std::string_view kVersion = "0.1.0";

// The nested choice of `daemon`.
struct DaemonOpt {
  struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Restart {
    bool tail = false;
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Start {
    bool child = false;
    bool quiet = false;
    friend bool operator==(const Start&, const Start&) = default;
  };
  std::variant<Stop, Restart, Start> value;
  friend bool operator==(const DaemonOpt&, const DaemonOpt&) = default;
};

// The nested choice of `internal`.
struct InternalOpt {
  struct Receive {
    std::filesystem::path install_info;
    friend bool operator==(const Receive&, const Receive&) = default;
  };
  std::variant<Receive> value;
  friend bool operator==(const InternalOpt&, const InternalOpt&) = default;
};

// The members of `Opt`, one per top-level command.
struct InitOpt {
  bool reinstall = false;
  bool quiet = false;
  friend bool operator==(const InitOpt&, const InitOpt&) = default;
};
struct SyncOpt {
  config::Location path1;
  std::optional<config::Location> path2;
  config::Mode mode = config::Mode::PushPull;
  std::vector<std::string> exclude;  // as typed, in the order given
  friend bool operator==(const SyncOpt&, const SyncOpt&) = default;
};
struct UnsyncOpt {
  std::filesystem::path path;
  friend bool operator==(const UnsyncOpt&, const UnsyncOpt&) = default;
};
struct TailOpt {
  friend bool operator==(const TailOpt&, const TailOpt&) = default;
};
struct ListOpt {
  friend bool operator==(const ListOpt&, const ListOpt&) = default;
};
struct UpdateOpt {
  friend bool operator==(const UpdateOpt&, const UpdateOpt&) = default;
};
struct UninstallOpt {
  std::optional<bool> preserve_config;  // none when the option was not given
  friend bool operator==(const UninstallOpt&, const UninstallOpt&) = default;
};

// The parsed command line: one member per top-level command.
struct Opt {
  using Init = InitOpt;
  using Sync = SyncOpt;
  using Unsync = UnsyncOpt;
  using Tail = TailOpt;
  using List = ListOpt;
  using Update = UpdateOpt;
  using Uninstall = UninstallOpt;
  using Variant =
      std::variant<Init, Sync, Unsync, Tail, List, DaemonOpt, Update, Uninstall, InternalOpt>;
  Variant value;

  // Parses `args` (the first being the program's path). Help and version requests print to
  // standard output and end the process with status 0; usage errors print the parser's message
  // and the usage (or the level's help) to standard error and end it with status 1.
  static Opt from_iter(const std::vector<std::string>& args);

  friend bool operator==(const Opt&, const Opt&) = default;
};

// What a parse came to: the `Opt`, or the text to print and the status to end with.
struct ParseExit {
  int status = 0;    // 0 for help and version, 1 for a usage error
  std::string out;   // for standard output (help, version)
  std::string err;   // for standard error (usage errors)
};
using ParseOutcome = std::variant<Opt, ParseExit>;

// The parse behind `Opt::from_iter`, without printing or ending anything.
ParseOutcome parse_opt(const std::vector<std::string>& args);

}  // namespace dovranel::cli

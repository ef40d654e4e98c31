/*
 * Turns an argument vector into one typed value, or into text plus an exit status, with CLI11
 * doing the parse. parse_opt declares the whole command tree with options bound to local
 * variables, runs the parse, and then builds the Opt by asking which subcommands were parsed.
 * Usage errors and help or version flags leave the parse as exceptions and become a ParseExit; a
 * help subcommand is a successful parse answered just before an Opt would be built. Printing and
 * ending the process happen only in from_iter, so parse_opt can be called for its result alone.
 */
#include "daemon/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace dovranel::cli {

namespace {

const std::string kVersionText = std::string(kProgramName) + " " + std::string(kVersion);

// The help subcommand every level with subcommands offers: "help" alone shows the level's help,
// "help <command>..." that command's.
struct HelpCommand {
  CLI::App* level = nullptr;
  CLI::App* app = nullptr;
  std::vector<std::string> names;
};

void common_flags(CLI::App* app) { app->set_version_flag("-V,--version", kVersionText); }

// Makes a repeated option a parse error instead of letting one value win: `init -q -q` is refused.
// It returns the option it was given so that calls such as required() can be chained on.
CLI::Option* once(CLI::Option* o) {
  return o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Because help is itself a subcommand, it satisfies the level's require_subcommand(1), so the
// parse succeeds and the request is answered afterwards. The vector option collects several words:
// `help daemon stop` stores "daemon" and "stop".
HelpCommand add_help_command(CLI::App* level) {
  HelpCommand h;
  h.level = level;
  h.app = level->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  common_flags(h.app);
  h.app->add_option("subcommand", h.names, "The subcommand whose help message to display");
  return h;
}

// The command line that names `app`: "dovranel", "dovranel daemon", ...
std::string full_name(CLI::App* app) {
  std::string name;
  // Walks up to the root, putting each parent's name in front: "stop", then "daemon stop", then
  // "dovranel daemon stop".
  for (CLI::App* a = app; a != nullptr; a = a->get_parent()) {
    name = name.empty() ? a->get_name() : a->get_name() + " " + name;
  }
  return name;
}

// The help text of `app` alone (`App::help` would show the selected subcommand's instead).
std::string help_text(CLI::App* app) {
  return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// A usage error at `level`: the message, then the level's usage line (or, when `with_help`, its
// whole help).
std::string usage_error(CLI::App* level, const std::string& message, bool with_help) {
  std::string text = "error: " + message + "\n\n";
  if (with_help) return text + help_text(level);
  // A formatter's make_usage gives the usage line without the option and command lists. The
  // closing hint names the same level, so an error under `daemon` points to 'dovranel daemon
  // --help'.
  text += CLI::Formatter().make_usage(level, full_name(level));
  return text + "\nFor more information, try '" + full_name(level) + " --help'.\n";
}

// The help text of the level a `help` command names.
std::string help_of(const HelpCommand& h) {
  CLI::App* target = h.level;
  for (const std::string& name : h.names) {
    CLI::App* next = nullptr;
    try {
      // get_subcommand throws for a name the level does not have. The descent then stops at the
      // last level found, so `help daemon nosuch` shows the help of `daemon`.
      next = target->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
      next = nullptr;
    }
    if (next == nullptr) break;
    target = next;
  }
  return help_text(target);
}

// A CLI11 validator accepts by returning an empty string and refuses by returning the message. The
// parsed Mode is dropped here; parse_opt parses the text again, and relies on this check when it
// dereferences that result.
CLI::Validator check_mode() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        Result<config::Mode> m = config::Mode::from_str(text);
        return m.ok() ? std::string() : m.error().text();
      },
      "MODE");
}

// The option is bound to a string, so CLI11's own looser reading of booleans does not apply: "1",
// "yes" and "TRUE" are all refused.
CLI::Validator check_bool() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "true" || text == "false") return {};
        return "provided string was not `true` or `false`";
      },
      "BOOL");
}

// The deepest level the parse reached.
CLI::App* deepest(CLI::App* app) {
  // Without a filter, get_subcommands returns only the subcommands that were parsed. For `daemon
  // bogus` the walk goes from the root to `daemon` and ends there.
  for (;;) {
    std::vector<CLI::App*> subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

}  // namespace

ParseOutcome parse_opt(const std::vector<std::string>& args) {
  CLI::App app("", std::string(kProgramName));
  common_flags(&app);
  // Sets both the minimum and the maximum to one, so the parsed subcommands form a single chain
  // and deepest() can follow the first element.
  app.require_subcommand(1);

  // CLI11 writes straight into the variables handed to add_flag and add_option, so they must stay
  // alive and in place until the parse is over.
  Opt::Init init;
  CLI::App* c_init = app.add_subcommand("init", "Runs the installer");
  common_flags(c_init);
  once(c_init->add_flag("--reinstall", init.reinstall, "Reruns the installer"));
  once(c_init->add_flag("-q,--quiet", init.quiet, "Enables quiet mode"));

  // mode_text keeps this value when -m is absent. The validator sees only typed text, so the
  // default must itself be accepted by Mode::from_str.
  std::string path1, path2, mode_text = "push/pull";
  std::vector<std::string> exclude;
  CLI::App* c_sync = app.add_subcommand("sync", "Synchronizes new paths");
  common_flags(c_sync);
  once(c_sync->add_option("path1", path1,
                          "A path to synchronize. This can be a path on the local filesystem, or "
                          "a remote path of the form accepted by scp: [user@]host:path")
           ->required());
  // Kept so that count() can later tell an absent path2 from one that was typed.
  CLI::Option* o_path2 =
      once(c_sync->add_option("path2", path2, "A path in the same format as path1"));
  once(c_sync
           ->add_option("-m,--mode", mode_text,
                        "The synchronization mode, which can be 'push' (path1 -> path2), 'pull' "
                        "(path2 -> path1), or 'push/pull' (bidirectional synchronization)")
           ->capture_default_str()
           ->check(check_mode()));
  // Each --exclude takes exactly one value, so in `sync --exclude a x y` the words x and y remain
  // path1 and path2 instead of joining the list. TakeAll keeps the values of every repetition.
  c_sync
      ->add_option("--exclude", exclude,
                   "Paths to exclude, relative to the directory root. This argument can be "
                   "provided multiple times")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  std::string unsync_path;
  CLI::App* c_unsync = app.add_subcommand("unsync", "Stops synchronizing a path");
  common_flags(c_unsync);
  once(c_unsync->add_option("path", unsync_path, "The local filesystem path to stop synchronizing")
           ->required());

  CLI::App* c_tail = app.add_subcommand("tail", "Connects to the daemon and tails its logs");
  common_flags(c_tail);
  CLI::App* c_list = app.add_subcommand("list", "Lists synchronized paths");
  common_flags(c_list);

  CLI::App* c_daemon =
      app.add_subcommand("daemon", "Commands to start, stop, or restart the daemon");
  common_flags(c_daemon);
  c_daemon->require_subcommand(1);
  CLI::App* c_stop = c_daemon->add_subcommand("stop", "Stops the daemon if it is running");
  common_flags(c_stop);
  DaemonOpt::Restart restart;
  CLI::App* c_restart = c_daemon->add_subcommand("restart", "Restarts the daemon");
  common_flags(c_restart);
  once(c_restart->add_flag("--tail", restart.tail, "Tails the logs after restarting"));
  DaemonOpt::Start start;
  CLI::App* c_start = c_daemon->add_subcommand("start", "Starts the daemon");
  common_flags(c_start);
  once(c_start->add_flag("--child", start.child, "Used internally, not recommended for end users"));
  once(c_start->add_flag("-q,--quiet", start.quiet, "Enables quiet mode"));
  HelpCommand daemon_help = add_help_command(c_daemon);

  CLI::App* c_update = app.add_subcommand("update", "Updates Dovranel");
  common_flags(c_update);

  std::string preserve_text;
  CLI::App* c_uninstall = app.add_subcommand("uninstall", "Uninstalls Dovranel");
  common_flags(c_uninstall);
  CLI::Option* o_preserve =
      once(c_uninstall
               ->add_option("--preserve-config", preserve_text,
                            "Whether to preserve configuration and synchronization state")
               ->check(check_bool()));

  std::string install_info;
  CLI::App* c_internal = app.add_subcommand("internal", "Commands for Dovranel-internal use");
  common_flags(c_internal);
  c_internal->require_subcommand(1);
  CLI::App* c_receive = c_internal->add_subcommand("receive", "");
  common_flags(c_receive);
  once(c_receive->add_option("install-info", install_info)->required());
  HelpCommand internal_help = add_help_command(c_internal);

  HelpCommand top_help = add_help_command(&app);

  // CLI11 takes the arguments after the program's path in reverse order.
  std::vector<std::string> rest;
  // Stops before args[0], the program's path: {"dovranel", "daemon", "stop"} becomes {"stop",
  // "daemon"}. An empty vector leaves rest empty.
  for (size_t i = args.size(); i > 1; --i) rest.push_back(args[i - 1]);
  const size_t given = rest.size();  // `parse` consumes `rest`
  std::ostringstream out, err;
  try {
    app.parse(rest);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // help or version
      // Writes the text to the two streams and returns a code; it does not end the process.
      app.exit(e, out, err);
      return ParseExit{0, out.str(), err.str()};
    }
    CLI::App* level = deepest(&app);
    // A bare `dovranel` gets the full help as its error text, whereas a bare `dovranel daemon`
    // gets "a subcommand is required" followed by the help of `daemon`.
    if (level == &app && given == 0) return ParseExit{1, "", help_text(&app)};
    // A level that needs a command got none it knows: the first word it did not take says why.
    if (level->get_require_subcommand_min() > 0 && level->get_subcommands().empty()) {
      // With `daemon bogus` the leftover word gives "unrecognized subcommand 'bogus'"; with
      // `daemon --bogus` the leading dash gives "unexpected argument '--bogus'".
      const std::vector<std::string> left = level->remaining();
      if (left.empty()) {
        return ParseExit{1, "", usage_error(level, "a subcommand is required", true)};
      }
      const std::string& word = left.front();
      const std::string message = word.starts_with("-")
                                      ? "unexpected argument '" + word + "'"
                                      : "unrecognized subcommand '" + word + "'";
      return ParseExit{1, "", usage_error(level, message, false)};
    }
    return ParseExit{1, "", usage_error(level, e.what(), false)};
  }

  // Must come before the Opt is built. After `daemon help`, c_daemon counts as parsed too, and the
  // chain below would fall through to its last daemon case and return a Start.
  for (const HelpCommand* h : {&top_help, &daemon_help, &internal_help}) {
    if (h->app->parsed()) return ParseExit{0, help_of(*h), ""};
  }

  Opt opt;
  if (c_init->parsed()) {
    opt.value = init;
  } else if (c_sync->parsed()) {
    Opt::Sync s;
    s.path1 = config::Location::from_str(path1);
    if (o_path2->count() > 0) s.path2 = config::Location::from_str(path2);
    // Dereferenced without a test because the text is either the default or has passed check_mode.
    s.mode = *config::Mode::from_str(mode_text);
    s.exclude = std::move(exclude);
    opt.value = std::move(s);
  } else if (c_unsync->parsed()) {
    opt.value = Opt::Unsync{unsync_path};
  } else if (c_tail->parsed()) {
    opt.value = Opt::Tail{};
  } else if (c_list->parsed()) {
    opt.value = Opt::List{};
  } else if (c_daemon->parsed()) {
    DaemonOpt d;
    if (c_stop->parsed()) {
      d.value = DaemonOpt::Stop{};
    } else if (c_restart->parsed()) {
      d.value = restart;
    } else {
      d.value = start;
    }
    opt.value = d;
  } else if (c_update->parsed()) {
    opt.value = Opt::Update{};
  } else if (c_uninstall->parsed()) {
    Opt::Uninstall u;
    // Stays empty when the option was not given. check_bool has limited the text to two spellings,
    // so anything but "true" is "false" here.
    if (o_preserve->count() > 0) u.preserve_config = preserve_text == "true";
    opt.value = u;
  } else {
    // One top-level command is required and help has been answered, so only `internal` is left,
    // with `receive` as its one remaining subcommand.
    opt.value = InternalOpt{InternalOpt::Receive{install_info}};
  }
  return opt;
}

Opt Opt::from_iter(const std::vector<std::string>& args) {
  ParseOutcome outcome = parse_opt(args);
  if (Opt* opt = std::get_if<Opt>(&outcome)) return std::move(*opt);
  const ParseExit& exit = std::get<ParseExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  // _Exit below neither flushes stdio buffers nor runs static destructors, so without these
  // flushes the text could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.status);
}

}  // namespace dovranel::cli

// The user configuration: the records of `Config.toml`, `detail.toml` and the web API's answers,
// where the main directory is, the commented writer of `Config.toml`, and the command-line
// locations (a local path, a path on another machine in the scp form, or a folder of the
// service).
//
// Reading. `Config.toml` and `detail.toml` are TOML; the records that travel between machines or
// come from the web API are JSON. Both readers follow one set of rules: unknown keys are ignored,
// a required key that is absent fails with "missing field `<key>`", a value of the wrong kind
// with "invalid type: <found>, expected <wanted>", and no partial record ever results. TOML
// errors also name the key path and the line and column where they know them
// (" for key `sync.mode` at line 7 column 8"); JSON errors carry the cause alone.
//
// Writing. `UserConfig::to_toml` produces the commented `Config.toml` (a comment block above
// every key, a blank line after it); `write_json` the compact JSON forms. A text that is not
// valid UTF-8 cannot be written: writing fails instead of producing a file that no longer reads.
//
// Secrets. `Credentials` holds the login token and the end-to-end passphrase, `SetupDetail` the
// passphrase. Their debug and log forms (`debug_string`, `operator<<`, fmt) mask both; only
// `to_toml` and `write_json`, whose output is the stored configuration, contain them.
//
// Thread rules: none; records are plain values and every function is reentrant. `maindir` reads
// the environment, so it must not race with a thread that changes the environment.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/codec.h"
#include "base/jsonrec.h"
#include "protocol/prot.h"
#include "shared.h"

namespace dovranel::config {

using prot::SourceOfTruth;

// The relay used when the configuration names no `host`; also shown in the `host` comment of
// `Config.toml`.
inline constexpr std::string_view DEFAULT_RELAY_HOST = "relay.dovranel.net";
// The relay port used when the configuration names no `port`.
inline constexpr uint16_t kDefaultRelayPort = 443;
// The configuration file inside the main directory.
inline constexpr std::string_view kConfigFileName = "Config.toml";
// The main directory's name under the home directory.
inline constexpr std::string_view kMainDirName = ".dovranel";

// The direction of one synchronised root. Converts to and from its `Kind`, so it can be
// switched on and compared with `Mode::Push` directly.
class Mode {
 public:
  enum Kind : uint8_t { Push, Pull, PushPull };

  constexpr Mode(Kind kind = Push) : kind_(kind) {}  // NOLINT: implicit by design
  constexpr operator Kind() const { return kind_; }  // NOLINT

  // Exactly "push", "pull" or "push/pull" (case-sensitive, no blanks). Fails with "parsing mode: "
  // and the reader's cause, e.g. "parsing mode: unknown variant `Push`, expected one of `push`,
  // `pull`, `push/pull`".
  static Result<Mode> from_str(std::string_view text);
  // "push", "pull" or "push/pull".
  std::string_view text() const;

 private:
  Kind kind_;
};

// How the machine logs in. Its keys stand flattened in the table of `UserConfig`.
struct Credentials {
  std::string user_id;
  std::string authentication_token;  // secret
  // The end-to-end passphrase (secret); when present, file contents are sealed before they
  // leave the machine.
  std::optional<std::string> e2e_encryption_password;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// The settings that a remote installation copies to the other machine. Flattened in
// `UserConfig` like the credentials.
struct PropagatedConfig {
  std::optional<std::string> host;  // none: DEFAULT_RELAY_HOST
  std::optional<uint16_t> port;     // none: kDefaultRelayPort
  bool daemon = false;
  std::string log_level;  // any text; its meaning is the logger's
  SourceOfTruth source_of_truth;
  bool require_direct_connection = false;
  uint16_t expose_port = 0;
  bool expose = false;

  friend bool operator==(const PropagatedConfig&, const PropagatedConfig&) = default;
};

// One synchronised root.
struct Sync {
  std::filesystem::path path;  // any path when read; the daemon refuses relative ones
  Mode mode;
  std::string folder = "default";
  std::vector<std::string> exclude;  // paths relative to the root

  // Whether the two roots may not be synchronised side by side: the same folder (byte for byte)
  // and one path a prefix of the other, comparing whole components ("/data/a" is inside
  // "/data", "/data/ab" is not inside "/data/a"). A root conflicts with itself.
  bool conflicts(const Sync& other) const;

  friend bool operator==(const Sync&, const Sync&) = default;
};

// A direct way to reach the peer whose `unique_id` is its key in `UserConfig::routes`.
struct Route {
  std::string host;
  uint16_t port = 0;
  bool disable_tls = false;

  friend bool operator==(const Route&, const Route&) = default;
};

// The configuration of one machine, stored as `Config.toml` in the main directory.
struct UserConfig {
  Credentials credentials;
  PropagatedConfig prop;
  Uuid unique_id;
  std::vector<Sync> sync;
  // Unordered: nothing may depend on the order of routes, also not in the written file.
  std::unordered_map<Uuid, Route> routes;

  // A deep copy (every member owns its data, so this is the copy constructor, named for callers
  // that change a copy and write it back).
  UserConfig clone() const { return *this; }

  // The commented `Config.toml` text: a block of "# " comment lines above every key and a blank
  // line after it; the scalar keys in the order user_id, authentication_token,
  // e2e_encryption_password, host, port, daemon, log_level, source_of_truth,
  // require_direct_connection, expose_port, expose, unique_id (absent optional values are left
  // out); then per root a "[[sync]]" block with path, mode, folder (left out when "default")
  // and exclude; then the "[routes...]" tables and a final blank line. Reads back with
  // `read_user_config` into an equal configuration (unknown keys are not kept).
  // Fails with "path contains invalid UTF-8 characters" for a root whose path is not UTF-8, and
  // with "<key> contains invalid UTF-8 characters" for any other text that is not; no text
  // results then.
  Result<std::string> to_toml() const;

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// A record that writes itself as a commented TOML document.
template <class T>
concept ToToml = requires(const T& t) {
  { t.to_toml() } -> std::same_as<Result<std::string>>;
};

// The choices made at setup, stored as `detail.toml`.
struct SetupDetail {
  bool start_on_login = false;
  bool add_to_path = false;
  std::optional<std::string> e2e_encryption_password;  // secret

  friend bool operator==(const SetupDetail&, const SetupDetail&) = default;
};

// The account's stored settings, part of the web API's answer to a token.
struct RemoteConfig {
  SourceOfTruth source_of_truth;

  friend bool operator==(const RemoteConfig&, const RemoteConfig&) = default;
};

// The web API's answer to a token.
struct AuthResponse {
  std::string user_id;
  std::optional<RemoteConfig> config;  // JSON null counts as absent

  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

// The daemon file `daemon.toml` in the main directory: how commands reach the running daemon.
struct LockfileData {
  uint32_t pid = 0;     // the daemon's process id, for information only
  uint16_t port = 0;    // its control listener's port on 127.0.0.1
  std::string secret;   // the per-run secret (secret): a hyphenated lower-case UUID

  friend bool operator==(const LockfileData&, const LockfileData&) = default;
};

// ---- TOML ----------------------------------------------------------------------------------

// Reads the text of `Config.toml`. The configuration's own members are settled first
// (`unique_id`, then `sync`, absent meaning no roots, then `routes`, required, an empty table
// being no routes), then the credentials' keys, then the propagated settings' keys; the first
// failure is the result. Errors in keys of the flattened records have no position of their own
// and are reported at the start of the last table header, or at line 1 column 1 in a document
// with keys but no header.
Result<UserConfig> read_user_config(std::string_view text);

// Reads the text of `daemon.toml`: all three keys required, others ignored.
Result<LockfileData> read_lockfile_data(std::string_view text);
// "pid = <pid>\nport = <port>\nsecret = \"<secret>\"\n". Fails only for a secret that is not
// valid UTF-8.
Result<std::string> to_toml(const LockfileData& data);

// Reads the text of `detail.toml`, or fails with the reader's error.
Result<SetupDetail> read_setup_detail(std::string_view text);

// The plain `detail.toml` text: no comments, keys in member order, no key for an absent
// passphrase. Fails only for a passphrase that is not valid UTF-8.
Result<std::string> to_toml(const SetupDetail& detail);

// ---- JSON ----------------------------------------------------------------------------------
//
// The JSON forms use `nlohmann::ordered_json`, so that keys keep member order when written.
// Absent optional values are written as null; null and an absent key both read as none. A
// `folder` of "default" is not written. Readers accept the records `Credentials`,
// `PropagatedConfig`, `Sync`, `SetupDetail`, `Mode`, `RemoteConfig` and `AuthResponse`; writers
// all of them except the two web API answers.

// Parses JSON text. Unlike the library's own parser, a key given twice in one object fails,
// with "duplicate field `<key>`"; other failures give the parser's message.
Result<nlohmann::ordered_json> parse_json(std::string_view text);

// Reads a record from a parsed document.
template <class T>
Result<T> read_json(const nlohmann::ordered_json& json);

// `parse_json`, then `read_json`.
template <class T>
Result<T> read_json_text(std::string_view text);

// The readers of the records above for the one record reader (`jsonrec`), for records of other
// modules that hold them: `jsonrec::read_record` and `jsonrec::read_value` find them by type.
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, Mode& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, Credentials& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, PropagatedConfig& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, Sync& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, Route& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, SetupDetail& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, RemoteConfig& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, AuthResponse& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, UserConfig& out);
jsonrec::Fault read(const jsonrec::Node& n, const jsonrec::Key& key, LockfileData& out);

// The JSON form of a record. Fails like `to_toml` for texts that are not valid UTF-8.
template <class T>
Result<nlohmann::ordered_json> write_json(const T& value);

// The compact JSON text of a record.
template <class T>
Result<std::string> write_json_text(const T& value);

// ---- Main directory ------------------------------------------------------------------------

// The main directory, worked out afresh on every call; it is neither created nor checked:
//  1. `DOVRANEL_DIR` when it is set, valid UTF-8 and not empty, unchanged (even if relative);
//  2. else the running executable's directory when it holds an entry named `Config.toml`
//     (following symbolic links; a directory of that name counts too);
//  3. else ".dovranel" in the home directory ($HOME, else /etc/passwd); when there is no
//     home directory, writes "Could not get home directory" to standard error and returns
//     ".dovranel", relative to the current directory.
std::filesystem::path maindir();

// The running executable's path as the system reports it (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();
// $HOME when set and not empty, else this user's entry in /etc/passwd, or none.
std::optional<std::filesystem::path> home_dir();

// The main directory and the configuration read from its `Config.toml`.
struct InitInfo {
  std::filesystem::path maindir;  // as `maindir` produced it: not made absolute
  UserConfig config;

  // Reads `dir`/Config.toml. Fails with "error reading Config.toml: " and the system's text
  // (e.g. "No such file or directory (os error 2)", "stream did not contain valid UTF-8"), or
  // with "error parsing Config.toml: " and the reader's text. Writes nothing.
  static Result<InitInfo> create(std::filesystem::path dir);
};

// ---- Paths and locations -------------------------------------------------------------------

// `path_to_string` lives in shared.h so that the core libraries can use it too.
using ::dovranel::path_to_string;

// Whether two paths name the same place by their components (repeated and trailing separators
// and inner "." components aside); nothing is resolved on disk.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether one path is the other or lies inside it, comparing whole components ("/data/a" is
// inside "/data", "/data/ab" is not inside "/data/a").
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// A path on this machine or on another one.
struct PathSpec {
  struct Local {
    std::filesystem::path path;
    friend bool operator==(const Local&, const Local&) = default;
  };
  // `host` is everything before the separating colon, a user name and "@" included.
  struct Remote {
    std::string host;
    std::filesystem::path path;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  std::variant<Local, Remote> value;

  friend bool operator==(const PathSpec&, const PathSpec&) = default;
};

// One end of a synchronisation as the command line names it.
struct Location {
  // A folder held by the service; the name may be empty.
  struct Folder {
    std::string name;
    friend bool operator==(const Folder&, const Folder&) = default;
  };
  std::variant<Folder, PathSpec> value;

  // Never fails: "dovranel://<name>" and ":<name>" are folders; a text without a colon is a
  // local path; otherwise the text before the first colon is the host and the rest the path.
  // Nothing is trimmed, split, made absolute or checked.
  static Location from_str(std::string_view text);

  friend bool operator==(const Location&, const Location&) = default;
};

// ---- Display and debug forms ---------------------------------------------------------------

// Debug forms; the login token and the end-to-end passphrase appear as "***".
std::string debug_string(const Credentials& c);
std::string debug_string(const SetupDetail& d);
std::string debug_string(const Sync& s);
std::string debug_string(const Route& r);
std::string debug_string(const UserConfig& c);

std::ostream& operator<<(std::ostream& os, Mode m);
std::ostream& operator<<(std::ostream& os, const Credentials& c);
std::ostream& operator<<(std::ostream& os, const SetupDetail& d);
std::ostream& operator<<(std::ostream& os, const Sync& s);
std::ostream& operator<<(std::ostream& os, const Route& r);
std::ostream& operator<<(std::ostream& os, const UserConfig& c);
std::ostream& operator<<(std::ostream& os, const PathSpec& p);
std::ostream& operator<<(std::ostream& os, const Location& l);

// Display: "host:path" for a remote path, `path_to_string` for a local one.
std::string to_string(const PathSpec& p);
// Display: "dovranel://<name>" for a folder, else the path's display.
std::string to_string(const Location& l);

}  // namespace dovranel::config

template <>
struct fmt::formatter<dovranel::config::Mode> : fmt::formatter<std::string_view> {
  auto format(dovranel::config::Mode m, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.text(), ctx);
  }
};

namespace dovranel::config {
// Formats a record as `debug_string` (or a location as its display).
template <class T>
struct TextFormatter : fmt::formatter<std::string_view> {
  auto format(const T& v, fmt::format_context& ctx) const {
    if constexpr (std::is_same_v<T, PathSpec> || std::is_same_v<T, Location>) {
      return fmt::formatter<std::string_view>::format(to_string(v), ctx);
    } else {
      return fmt::formatter<std::string_view>::format(debug_string(v), ctx);
    }
  }
};
}  // namespace dovranel::config

template <>
struct fmt::formatter<dovranel::config::PathSpec>
    : dovranel::config::TextFormatter<dovranel::config::PathSpec> {};
template <>
struct fmt::formatter<dovranel::config::Location>
    : dovranel::config::TextFormatter<dovranel::config::Location> {};
template <>
struct fmt::formatter<dovranel::config::Credentials>
    : dovranel::config::TextFormatter<dovranel::config::Credentials> {};
template <>
struct fmt::formatter<dovranel::config::SetupDetail>
    : dovranel::config::TextFormatter<dovranel::config::SetupDetail> {};
template <>
struct fmt::formatter<dovranel::config::Sync> : dovranel::config::TextFormatter<dovranel::config::Sync> {};
template <>
struct fmt::formatter<dovranel::config::Route> : dovranel::config::TextFormatter<dovranel::config::Route> {};
template <>
struct fmt::formatter<dovranel::config::UserConfig>
    : dovranel::config::TextFormatter<dovranel::config::UserConfig> {};

// Replacing the installed executable with the newest published one, and removing the
// installation.
//
// Update. The executable is downloaded over HTTPS from the download address, with its detached
// Ed25519 signature from the same address with ".sig" appended (the 64 signature bytes as they
// are). Only redirects to HTTPS addresses are followed, at most `kMaxRedirects` per fetch, and
// the download is bounded by `kMaxDownloadBytes`. Nothing is written unless the signature
// verifies against the update key; a download equal to the running executable fails with
// "already up to date". The new executable goes to the staging file ".dovranel-staging" beside
// the one it replaces (created exclusively, never through a link, with the old file's
// permission bits), is flushed, renamed over it, and the directory flushed: a failure at any
// step leaves the old executable's bytes and mode as they were.
//
// Settings (environment, when set and not empty):
//   DOVRANEL_UPDATE_URL   the download address (HTTPS); else `kDefaultUpdateUrl`;
//   DOVRANEL_UPDATE_KEY   the update key, 64 hexadecimal digits of an Ed25519 public key; else
//                         `kDefaultUpdateKey`.
// Trusted roots are the system's (SSL_CERT_FILE and SSL_CERT_DIR honoured).
//
// Uninstall. Keeping the configuration removes only the executable in the main directory;
// removing it deletes the whole main directory, which must be named ".dovranel" (else nothing
// is deleted). The lines setup added to the shell's login files stay in either case: the
// start-on-login line tests for the executable before running it.
//
// Thread rules: synchronous (downloads block the caller); not to be called on a runtime thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "action.h"
#include "base/http.h"
#include "install.h"
#include "shared.h"

namespace dovranel::update {

inline constexpr std::string_view kDefaultUpdateUrl =
    "https://www.dovranel.net/binaries/linux/dovranel";
// A placeholder until release signing exists: no one holds its private half, so no download
// verifies against it and `update` fails unless DOVRANEL_UPDATE_KEY names the real key.
inline constexpr std::string_view kDefaultUpdateKey =
    "95a2c6bf3c0875e975362eb7b3b3aa4e688f43d4798f9f7d77650273dc07d733";
inline constexpr std::string_view kStagingName = ".dovranel-staging";
// The name the main directory must have for a full removal.
inline constexpr std::string_view RELATIVE_DIR_PATH = config::kMainDirName;

inline constexpr int kMaxRedirects = 5;
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{256} << 20;
// Bounds one whole download (connect, TLS, the whole body).
inline constexpr std::chrono::minutes kDownloadTimeout{10};

using PublicKey = std::array<unsigned char, 32>;

// The update key from its 64 hexadecimal digits; fails with "the update key is not 64
// hexadecimal digits".
Result<PublicKey> parse_public_key(std::string_view hex);

// Where updates come from and whom they must be signed by.
struct UpdateSource {
  std::string url;  // an absolute HTTPS address
  PublicKey key{};
  http::ClientOptions http;

  // From the settings above; fails when the key does not parse.
  static Result<UpdateSource> configured();
};

// GET `url`, following redirects to HTTPS addresses only (resolved against the address that
// answered), at most `kMaxRedirects` of them. Fails with "refusing to follow a redirect to a
// non-HTTPS address: <address>", "more than <n> redirects", "HTTP error: <status> <reason>"
// for an answer that is not a success, or the HTTP client's error.
Result<std::string> fetch_following_https(const http::Client& client, std::string url);

struct Update {
  UpdateSource source;
  // The executable to replace (`get_bin_path` of the main directory by default).
  std::function<Result<std::filesystem::path>()> bin_path;

  // For the configured source and `maindir()`.
  static Result<Update> configured();

  // Prints "Downloading <address>", downloads and verifies, replaces the executable and prints
  // "Updated <path>". Fails with "the download address must use HTTPS: <address>",
  // "downloading <address>: <cause>", "downloading the signature <address>.sig: <cause>",
  // "the signature at <address>.sig is not 64 bytes long", "the download from <address> does
  // not match its signature", "already up to date", "reading <path>: <cause>", or the failing
  // step of the replacement.
  Status run(action::ActionLogger& logger) const;
};

// Puts `content` in place of the executable at `exe` through the staging file beside it (see
// the file comment), keeping the executable's permission bits.
Status replace_executable(const std::filesystem::path& exe, std::string_view content);

struct Uninstall {
  std::optional<bool> preserve_config;  // none: ask, with the default no

  // Removes the installation in `maindir`: with the configuration kept only `maindir`/dovranel
  // (if it exists; "removing executable: <cause>"), else all of `maindir` once its last
  // component is exactly ".dovranel" (else fails with "refusing to remove <maindir>: the main
  // directory's name is not \".dovranel\"", deleting nothing). Prints "Removed <path>" for what
  // it removed; fails with the question's error when it cannot be answered.
  Status run(action::ActionLogger& logger, const std::filesystem::path& maindir,
             const install::AskYesNo& ask) &&;
};

// The commands as the program runs them: `Update::configured().run`, and `Uninstall` over
// `maindir()` with its question asked on the terminal.
Status run_update();
Status run_uninstall(std::optional<bool> preserve_config);

}  // namespace dovranel::update

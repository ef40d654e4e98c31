/*
 * Fetches a new executable, checks it and swaps it in, or removes an installation. `Update::run`
 * goes strictly forward: content, signature, verification, comparison with the installed file,
 * replacement; a failure at one step returns before the next. The downloaded bytes stay in memory
 * until the signature has verified, and the installed file is not even located before that.
 * `Uninstall::run` settles whether to keep the configuration before it deletes anything.
 * `run_update` and `run_uninstall` build these objects with their defaults and run them.
 */
#include "update.h"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "api.h"
#include "base/common.h"
#include "base/file.h"
#include "setup.h"

namespace dovranel::update {

namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A detached signature is 64 bytes; anything longer is not one.
constexpr uint64_t kMaxSignatureBytes = 4096;

Error system_error_of(const std::error_code& ec) { return Error::from_errno(ec.value()); }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view hex) {
  PublicKey key{};
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at the first character that is not a hexadecimal
  // digit and can still report success, so the decoded length and the stopping point are checked
  // as well.
  if (hex.size() != 2 * key.size() ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
      len != key.size() || end != hex.data() + hex.size()) {
    return Error("the update key is not 64 hexadecimal digits");
  }
  return key;
}

Result<UpdateSource> UpdateSource::configured() {
  UpdateSource s;
  s.url = env_setting_or("DOVRANEL_UPDATE_URL", kDefaultUpdateUrl);
  DOVRANEL_TRY_ASSIGN(s.key,
                      parse_public_key(env_setting_or("DOVRANEL_UPDATE_KEY", kDefaultUpdateKey)));
  s.http.timeout = kDownloadTimeout;
  s.http.max_body_bytes = kMaxDownloadBytes;
  return s;
}

Result<std::string> fetch_following_https(const http::Client& client, std::string url) {
  // `redirects` counts those already followed. With a limit of 5, up to six requests go out, and a
  // redirect in the sixth answer is the error.
  for (int redirects = 0;; ++redirects) {
    http::Request req;
    req.method = http::Method::Get;
    req.url = url;
    DOVRANEL_TRY_ASSIGN(http::Response res, client.request_blocking(std::move(req)));
    if (res.status >= 200 && res.status <= 299) return std::move(res.body);
    if (!is_redirect(res.status) || !res.location) return api::http_status_error(res.status);
    if (redirects == kMaxRedirects) return Error(fmt::format("more than {} redirects", kMaxRedirects));
    // The Location value may be relative, so it is resolved first; the scheme test then sees the
    // full address that would be fetched next.
    DOVRANEL_TRY_ASSIGN(std::string next, http::resolve(url, *res.location));
    if (!is_https(next)) {
      return Error("refusing to follow a redirect to a non-HTTPS address: " + next);
    }
    url = std::move(next);
  }
}

Result<Update> Update::configured() {
  DOVRANEL_TRY_ASSIGN(UpdateSource source, UpdateSource::configured());
  std::filesystem::path dir = config::maindir();
  // The directory is captured by value because the function is kept in the returned `Update` and
  // outlives this call.
  auto bin = [dir] { return get_bin_path(dir); };
  return Update{std::move(source), std::move(bin)};
}

Status Update::run(action::ActionLogger& logger) const {
  const std::string& url = source.url;
  logger.log_path_action("Downloading", std::filesystem::path(url));
  if (!is_https(url)) return Error("the download address must use HTTPS: " + url);

  http::Client client(source.http);
  DOVRANEL_TRY_ASSIGN(std::string content,
                      ann_err(fetch_following_https(client, url), "downloading " + url));
  http::ClientOptions sig_options = source.http;
  sig_options.max_body_bytes = kMaxSignatureBytes;
  http::Client sig_client(sig_options);
  const std::string sig_url = url + ".sig";
  DOVRANEL_TRY_ASSIGN(std::string sig, ann_err(fetch_following_https(sig_client, sig_url),
                                               "downloading the signature " + sig_url));
  // The verifying call takes no signature length and reads exactly this many bytes, so a shorter
  // string must not reach it.
  if (sig.size() != crypto_sign_BYTES) {
    return Error(fmt::format("the signature at {} is not {} bytes long", sig_url,
                             crypto_sign_BYTES));
  }
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return Error("the signature check cannot start");
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(content.data()),
                                  content.size(), source.key.data()) != 0) {
    return Error(fmt::format("the download from {} does not match its signature", url));
  }

  DOVRANEL_TRY_ASSIGN(std::filesystem::path exe, bin_path());
  DOVRANEL_TRY_ASSIGN(Bytes current,
                      ann_err(file::read_file_blocking(exe), "reading " + path_to_string(exe)));
  if (std::string_view(reinterpret_cast<const char*>(current.data()), current.size()) == content) {
    return Error("already up to date");
  }
  DOVRANEL_TRY(replace_executable(exe, content));
  logger.log_path_action("Updated", exe);
  return ok_status();
}

Status replace_executable(const std::filesystem::path& exe, std::string_view content) {
  file::WriteFileOptions options;
  options.temp_name = std::string(kStagingName);
  ByteView bytes(reinterpret_cast<const uint8_t*>(content.data()), content.size());
  return file::write_file_atomic_blocking(exe, bytes, options);
}

Status Uninstall::run(action::ActionLogger& logger, const std::filesystem::path& maindir,
                      const install::AskYesNo& ask) && {
  bool keep = false;
  if (preserve_config) {
    keep = *preserve_config;
  } else {
    DOVRANEL_TRY_ASSIGN(keep, ask("Preserve configuration and synchronization state?", false));
  }
  std::error_code ec;
  if (keep) {
    const std::filesystem::path exe = maindir / "dovranel";
    if (::unlink(exe.c_str()) != 0) {
      // A missing executable counts as removed: the run succeeds and prints nothing.
      if (errno == ENOENT) return ok_status();
      return ann_err(Error::from_errno(errno), "removing executable");
    }
    logger.log("Removed " + path_to_string(exe));
    return ok_status();
  }
  std::filesystem::path named = maindir;
  // For "/home/u/.dovranel/" the filename is empty; the parent path drops the slash and leaves
  // ".dovranel" as the last component.
  if (!named.has_filename()) named = named.parent_path();  // a trailing "/"
  if (named.filename() != std::filesystem::path(RELATIVE_DIR_PATH)) {
    return Error(fmt::format("refusing to remove {}: the main directory's name is not \"{}\"",
                             action::quoted_path(maindir), RELATIVE_DIR_PATH));
  }
  const auto removed = std::filesystem::remove_all(maindir, ec);
  // On an error remove_all returns the largest count value, so `ec` has to be tested before
  // `removed`. A directory that does not exist gives zero and no error, hence success without a
  // line printed.
  if (ec) return system_error_of(ec);
  if (removed > 0) logger.log("Removed " + path_to_string(maindir));
  return ok_status();
}

Status run_update() {
  action::ActionLogger logger;
  DOVRANEL_TRY_ASSIGN(Update update, Update::configured());
  return update.run(logger);
}

Status run_uninstall(std::optional<bool> preserve_config) {
  setup::InteractiveSetup setup = setup::InteractiveSetup::with_defaults();
  install::AskYesNo ask = [&setup](std::string_view question, bool default_yes) {
    return setup.yn(question, default_yes);
  };
  return Uninstall{preserve_config}.run(setup.logger, setup.maindir, ask);
}

}  // namespace dovranel::update

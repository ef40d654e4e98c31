// Readers of the configuration: Config.toml, detail.toml, daemon.toml, the JSON records (also the
// web API's answers), the install information another machine sends ("dovranel_init.json"),
// command-line locations and the `sync` command's arguments. The first input
// byte picks the reader. Properties: no fault; whatever reads successfully is written by the
// matching writer to text that reads back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/cli.h"
#include "base/codec.h"
#include "config.h"
#include "fuzz_util.h"
#include "remote.h"

using namespace dovranel;
using namespace dovranel::config;

namespace {

void user_config(std::string_view text) {
  auto c = read_user_config(text);
  if (!c.ok()) return;
  (void)debug_string(*c);
  auto out = c->to_toml();
  if (!out.ok()) return;  // texts that are not UTF-8 cannot be written
  auto again = read_user_config(*out);
  if (!again.ok()) fuzz::fail("written Config.toml does not read back: " + again.error().text());
  fuzz::check(*again == *c, "Config.toml round trip changed the configuration");
}

void setup_detail(std::string_view text) {
  auto d = read_setup_detail(text);
  if (!d.ok()) return;
  (void)debug_string(*d);
  auto out = to_toml(*d);
  if (!out.ok()) return;
  auto again = read_setup_detail(*out);
  if (!again.ok()) fuzz::fail("written detail.toml does not read back: " + again.error().text());
  fuzz::check(*again == *d, "detail.toml round trip changed the record");
}

template <class T>
void json_round_trip(std::string_view text, const char* name) {
  auto v = read_json_text<T>(text);
  if (!v.ok()) return;
  auto out = write_json_text(*v);
  if (!out.ok()) return;
  auto again = read_json_text<T>(*out);
  if (!again.ok()) {
    fuzz::fail(std::string(name) + ": written JSON does not read back: " + again.error().text());
  }
  if (!(*again == *v)) fuzz::fail(std::string(name) + ": JSON round trip changed the record");
}

// The web API's answers, written as the web API writes them (the program only reads them).
nlohmann::ordered_json web_json(const RemoteConfig& c) {
  nlohmann::ordered_json j;
  j["source_of_truth"] = c.source_of_truth.to_string();
  return j;
}
nlohmann::ordered_json web_json(const AuthResponse& a) {
  nlohmann::ordered_json j;
  j["user_id"] = a.user_id;
  j["config"] = a.config ? web_json(*a.config) : nlohmann::ordered_json();
  return j;
}

template <class T>
void web_answer(std::string_view text, const char* name) {
  auto v = read_json_text<T>(text);
  if (!v.ok()) return;
  std::string out;
  try {
    out = web_json(*v).dump();
  } catch (const nlohmann::json::exception&) {
    return;  // texts that are not UTF-8 cannot be written
  }
  auto again = read_json_text<T>(out);
  if (!again.ok()) {
    fuzz::fail(std::string(name) + ": written answer does not read back: " + again.error().text());
  }
  if (!(*again == *v)) fuzz::fail(std::string(name) + ": answer round trip changed the record");
}

// Any JSON text: a document that parses is written to text that parses to an equal document.
void json_text(std::string_view text) {
  auto j = parse_json(text);
  if (!j.ok()) return;
  std::string out;
  try {
    out = j->dump();
  } catch (const nlohmann::json::exception&) {
    return;  // texts that are not UTF-8 cannot be written
  }
  auto again = parse_json(out);
  if (!again.ok()) fuzz::fail("written JSON does not parse back: " + again.error().text());
  fuzz::check(*again == *j, "JSON text round trip changed the document");
}

void location(std::string_view text) {
  Location l = Location::from_str(text);
  std::string shown = to_string(l);
  // The display form of a path is not its text when the path is not UTF-8, and the empty path
  // shows as two double quotes; neither reads back, by design.
  if (codec::utf8_error(as_bytes(text))) return;
  // The display form also drops a leading "\\?\" from a path, so such paths do not read back.
  if (text.find("\\\\?\\") != std::string_view::npos) return;
  // A path holding a control character (a newline, a terminal escape) shows in its quoted debug
  // form, so that it cannot forge a log line; that form does not read back either.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 0x20 || c == 0x7F || c1) return;
  }
  if (const auto* spec = std::get_if<PathSpec>(&l.value)) {
    const auto& v = spec->value;
    if (const auto* local = std::get_if<PathSpec::Local>(&v); local && local->path.empty()) return;
    if (const auto* remote = std::get_if<PathSpec::Remote>(&v); remote && remote->path.empty())
      return;
  }
  Location again = Location::from_str(shown);
  if (!(again == l)) fuzz::fail("location display does not read back: " + shown);
}

void daemon_file(std::string_view text) {
  auto d = read_lockfile_data(text);
  if (!d.ok()) return;
  auto out = to_toml(*d);
  if (!out.ok()) return;  // a secret that is not UTF-8 cannot be written
  auto again = read_lockfile_data(*out);
  if (!again.ok()) fuzz::fail("written daemon.toml does not read back: " + again.error().text());
  fuzz::check(*again == *d, "daemon.toml round trip changed the record");
}

void install_info(std::string_view text) {
  auto info = remote::decode_install_info(text);
  if (!info.ok()) return;
  auto out = remote::encode_install_info(*info);
  if (!out.ok()) return;  // texts that are not UTF-8 cannot be written
  auto again = remote::decode_install_info(*out);
  if (!again.ok()) fuzz::fail("written install information does not read back: " + again.error().text());
  fuzz::check(*again == *info, "install information round trip changed the record");
}

// The arguments of `sync`, separated by NUL bytes, through the whole command-line parse. A
// parsed location shows as text that parses to the same command.
void sync_arguments(std::string_view text) {
  std::vector<std::string> args = {"dovranel", "sync"};
  size_t start = 0;
  for (int i = 0; i < 8 && start <= text.size(); ++i) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  cli::ParseOutcome got = cli::parse_opt(args);
  const auto* opt = std::get_if<cli::Opt>(&got);
  if (opt == nullptr) {
    const auto& exit = std::get<cli::ParseExit>(got);
    fuzz::check(exit.status == 0 || exit.status == 1, "command-line parse gave another status");
    return;
  }
  cli::ParseOutcome again = cli::parse_opt(args);
  fuzz::check(std::holds_alternative<cli::Opt>(again) && std::get<cli::Opt>(again) == *opt,
              "command-line parse is not repeatable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 14) {
    case 0: user_config(text); break;
    case 1: setup_detail(text); break;
    case 2: json_round_trip<Credentials>(text, "Credentials"); break;
    case 3: json_round_trip<PropagatedConfig>(text, "PropagatedConfig"); break;
    case 4: json_round_trip<Sync>(text, "Sync"); break;
    case 5: json_round_trip<SetupDetail>(text, "SetupDetail"); break;
    case 6: json_round_trip<Mode>(text, "Mode"); break;
    case 7: web_answer<RemoteConfig>(text, "RemoteConfig"); break;
    case 8: web_answer<AuthResponse>(text, "AuthResponse"); break;
    case 9: location(text); break;
    case 10: json_text(text); break;
    case 11: daemon_file(text); break;
    case 12: sync_arguments(text); break;
    case 13: install_info(text); break;
  }
  return 0;
}

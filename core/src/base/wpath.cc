#include "base/wpath.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace dovranel::wpath {
namespace {

constexpr std::string_view kTruncated = "io error: failed to fill whole buffer";

// The components of a path text. std::filesystem's iterator would keep a trailing empty name
// and every "." in the middle; the byte form keeps neither.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  while (i < s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view name = s.substr(i, end - i);
    if (!name.empty() && (name != "." || out.empty())) out.push_back(name);
    i = end + 1;
  }
  return out;
}

// A name for an error text: in double quotes, with quotes, backslashes and bytes outside
// printable ASCII escaped, so that a hostile name cannot forge log lines.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalid(std::string text) { return permanent_error(std::move(text)); }

// Decodes the list of names. `strict` refuses units above 255 (which cannot come from
// `path_to_bytes`) and bytes after the list, instead of dropping them.
Result<std::vector<std::string>> decode_names(ByteView bytes, bool strict) {
  codec::Reader r(bytes);
  uint64_t count = r.get_int<uint64_t>();
  std::vector<std::string> names;
  for (uint64_t c = 0; c < count && r.ok(); ++c) {
    uint64_t units = r.get_int<uint64_t>();
    if (!r.ok()) break;
    // Checked before allocating, so a forged count cannot reserve memory.
    if (units > r.remaining() / 2) return invalid(std::string(kTruncated));
    std::string name(units, '\0');
    for (uint64_t u = 0; u < units; ++u) {
      uint16_t unit = r.get_int<uint16_t>();
      if (strict && unit > 0xff) return invalid(fmt::format("path unit above 255: {}", unit));
      name[u] = static_cast<char>(unit & 0xff);
    }
    names.push_back(std::move(name));
  }
  if (!r.ok()) return invalid(r.error());
  if (strict && r.remaining() != 0) {
    return invalid(fmt::format("{} trailing bytes after path", r.remaining()));
  }
  return names;
}

Status check_relative_name(std::string_view name) {
  if (name == "/") return invalid("absolute path");
  if (name.empty()) return invalid("empty path component");
  if (name == "." || name == "..") {
    return invalid(fmt::format("invalid path component: {}", quoted(name)));
  }
  if (name.find('\0') != std::string_view::npos) {
    return invalid(fmt::format("NUL in path component: {}", quoted(name)));
  }
  if (name.find('/') != std::string_view::npos) {
    return invalid(fmt::format("\"/\" in path component: {}", quoted(name)));
  }
  return ok_status();
}

}  // namespace

Bytes path_to_bytes(const std::filesystem::path& path) {
  std::vector<std::string_view> names = split(path.native());
  size_t size = 8;
  for (std::string_view n : names) size += 8 + 2 * n.size();
  codec::Writer w;
  w.reserve(size);
  w.put_int<uint64_t>(names.size());
  for (std::string_view n : names) {
    w.put_int<uint64_t>(n.size());
    for (unsigned char c : n) w.put_int<uint16_t>(c);
  }
  return w.take();
}

Result<std::filesystem::path> bytes_to_path(ByteView bytes) {
  DOVRANEL_TRY_ASSIGN(std::vector<std::string> names, decode_names(bytes, false));
  std::filesystem::path p;
  for (const std::string& n : names) p /= n;
  return p;
}

Result<std::filesystem::path> bytes_to_relative_path(ByteView bytes) {
  DOVRANEL_TRY_ASSIGN(std::vector<std::string> names, decode_names(bytes, true));
  std::filesystem::path p;
  for (const std::string& n : names) {
    DOVRANEL_TRY(check_relative_name(n));
    p /= n;
  }
  return p;
}

}  // namespace dovranel::wpath

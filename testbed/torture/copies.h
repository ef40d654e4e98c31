// How the torture harness traces a conflict copy back to the path it was made of, following
// the names the engine gives copies.
#pragma once

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace dovranel::torture {

inline std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// The name a conflict copy named `name` was made of, if it is one. A copy of "<stem><ext>" (the
// extension is the name's last ".xyz", none without a dot after the first character) is named
// "<stem>.conflict-<yyyymmdd-hhmmss>[-n]<ext>", so a copy of a copy "f.conflict-A.txt" is
// "f.conflict-A.conflict-B.txt" and one of "f.conflict-A" is "f.conflict-B.conflict-A".
inline std::optional<std::string> copy_of(const std::string& name) {
  static const std::regex stamped(R"(^(.+)\.conflict-[0-9]{8}-[0-9]{6}(-[0-9]+)?$)");
  const size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  std::smatch m;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  if (has_ext && std::regex_match(stem, m, stamped)) return m[1].str() + name.substr(dot);
  // No extension: the mark is the last ".xyz", and what it follows has no extension either.
  if (std::regex_match(name, m, stamped)) {
    const std::string origin = m[1].str();
    const size_t d = origin.rfind('.');
    if (d == std::string::npos || d == 0) return origin;
  }
  return std::nullopt;
}

// The path a conflict copy was made of, when `rel` is (or lies inside) one: the first name on
// the way that is a copy is turned back into the name it was made of and the rest of the path
// dropped.
inline std::optional<std::string> conflict_origin(const std::string& rel) {
  std::string prefix;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string name = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    if (std::optional<std::string> origin = copy_of(name)) return join(prefix, *origin);
    if (slash == std::string::npos) return std::nullopt;
    prefix = join(prefix, name);
    start = slash + 1;
  }
}

// What `rel` is a copy of, nearest first: a copy of a copy names the copy, then its origin.
inline std::vector<std::string> conflict_origins(const std::string& rel) {
  std::vector<std::string> out;
  for (std::optional<std::string> o = conflict_origin(rel); o; o = conflict_origin(*o))
    out.push_back(*o);
  return out;
}

}  // namespace dovranel::torture

/*
 * Turns errno values into errors with a kind, and text of unknown origin into forms fit for
 * messages, logs and terminals. The text functions walk their input through `utf8_sequence`: a
 * non-zero length moves them past one whole character, while 0 makes them reject the text or
 * handle a single byte and go on. Quoting builds on that walk, and paths are quoted only when
 * their raw text would not show plainly. The last functions read the environment on each call and
 * keep nothing.
 */
#include "shared.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace dovranel {

// An errno not listed here keeps the kind `Other`. ENOENT, for example, gives `NotFound` with the
// errno 2 kept beside the text.
Error Error::from_errno(int e) {
  ErrorKind kind = ErrorKind::Other;
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = ErrorKind::AlreadyExists;
      break;
    case EINTR:
    case EAGAIN:
      kind = ErrorKind::Interrupted;
      break;
    case EINVAL:
    case ELOOP:
      kind = ErrorKind::InvalidInput;
      break;
    case ENAMETOOLONG:
      kind = ErrorKind::Permanent;
      break;
    default:
      break;
  }
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(e, buf, sizeof buf);
  // The message is copied into the string here, before `buf` goes out of scope.
  return Error(std::string(msg) + " (os error " + std::to_string(e) + ")", kind, e);
}

std::string annotate(std::string_view context, std::string_view cause) {
  std::string s;
  s.reserve(context.size() + 2 + cause.size());
  s.append(context);
  s.append(": ");
  s.append(cause);
  return s;
}

std::string fault_report(const Fault& fault) {
  const std::source_location& w = fault.where();
  return fmt::format("{} at {}:{}:{}", fault.what(), w.file_name(), w.line(), w.column());
}

// The length of the valid UTF-8 sequence at `s[i]` with its code point in `cp`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp) {
  // `char` may be signed: without the cast a byte such as 0xC3 could be negative and pass the
  // ASCII test below.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  // The lead byte gives the length and the first payload bits; `min` is the smallest code point
  // that needs that length. C3 A9 starts with 0x03, then (0x03 << 6) | 0x29 gives U+00E9.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below its `min` of 0x80, so it is refused as overlong. `cp` has been
  // written by then, so callers must test the length first.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

namespace {
struct CodeRange {
  uint32_t lo, hi;
};
// The ranges must be sorted and must not overlap, because the lookup is a binary search.
constexpr CodeRange kEscapedRanges[] = {
#include "unicode_escaped.inc"
};
}  // namespace

bool is_escaped_in_quotes(uint32_t cp) {
  // Finds the first range that starts after `cp`; only the range before it can hold `cp`, so its
  // upper end decides.
  const auto* it = std::upper_bound(std::begin(kEscapedRanges), std::end(kEscapedRanges), cp,
                                    [](uint32_t v, const CodeRange& r) { return v < r.lo; });
  // `cp` lies below every range, and stepping back would leave the array.
  if (it == std::begin(kEscapedRanges)) return false;
  --it;
  return cp <= it->hi;
}

std::string terminal_safe(std::string_view text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(text, i, cp);
    if (n == 0) {
      // U+FFFD in UTF-8. Only one byte is skipped, so a valid character right after a bad byte
      // survives; a cut-off E2 82 gives two replacements.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool kept_space = keep_newlines && (cp == '\n' || cp == '\t');
    // Only the control character goes: ESC followed by "[31m" leaves "[31m" as visible text. A
    // "\r" is dropped even with `keep_newlines`.
    if (!is_control(cp) || kept_space) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// `s` must not view `out`, since appending can move the buffer of `out`.
void escape_text(std::string& out, std::string_view s, const EscapeStyle& style) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence(s, i, cp);
    if (n == 0) {
      const auto byte = static_cast<uint8_t>(s[i]);
      out += style.upper_hex_bytes ? fmt::format("\\x{:02X}", byte) : fmt::format("\\x{:02x}", byte);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (cp == '\'' && style.single_quote) {
          out += "\\'";
        } else if (cp == 0 && style.nul_as_zero) {
          out += "\\0";
        } else if (is_control(cp) || (style.unicode && is_escaped_in_quotes(cp))) {
          out += style.braced ? fmt::format("\\u{{{:x}}}", cp) : fmt::format("\\u{:04X}", cp);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  escape_text(out, s, EscapeStyle{});
  out += '"';
  return out;
}

namespace {
// True when `s` is valid UTF-8 without control characters: text that shows as it is, on one line,
// without moving a terminal's cursor or changing its state.
bool plain_text(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i, cp);
    if (n == 0 || is_control(cp)) return false;
    i += n;
  }
  return true;
}
}  // namespace

std::string path_to_string(const std::filesystem::path& path) {
  std::string s = path.native();
  if (plain_text(s)) {
    // Strips the four characters `\\?\` at the start only; a quoted path keeps them, escaped.
    if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  } else {
    // A name can hold a newline or a terminal escape: shown raw, it would forge a log line or
    // act on the terminal of whoever reads the log.
    s = debug_quote(s);
  }
  // Tested after the prefix is removed, so a path consisting of the prefix alone also shows as two
  // quotes.
  if (s.empty()) return "\"\"";
  return s;
}

std::optional<std::string> env_setting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  // Returns a copy, because a later change to the environment may invalidate the pointer from
  // `getenv`.
  return std::string(v);
}

std::string env_setting_or(const char* name, std::string_view fallback) {
  if (auto v = env_setting(name)) return std::move(*v);
  return std::string(fallback);
}

bool styled_terminal(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM still allows styles; only the exact value "dumb" rules them out.
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace dovranel

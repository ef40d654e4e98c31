// Errors as values, and the error-context helper every library of dovranel uses.
//
// Every fallible operation returns `Result<T>`: its value, or an `Error` that carries the text
// users and logs see. An `Error` also carries its kind (not found, permission, permanent, ...)
// and the errno behind it, if any; both are set where the failure arises and survive every
// annotation (`ann_err` changes only the text, "<context>: <cause>"), so callers branch on the
// kind, never on the text. Exceptions are reserved for faults (broken invariants).
//
// Thread rules: none; these are plain values.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace dovranel {

// The kind of a failure, for callers that must tell "missing" from "broken", or a failure that
// a later attempt may cure from one that no attempt ever will. Errors made at the
// operating-system boundary (`Error::from_errno`) take their kind from the errno; others are
// `Other` unless the code that makes them says otherwise.
enum class ErrorKind {
  Other,
  NotFound,          // ENOENT, and ENOTDIR (a parent that is not a directory)
  PermissionDenied,  // EACCES, EPERM
  AlreadyExists,     // EEXIST
  NotADirectory,     // reserved for callers that classify ENOTDIR differently
  Interrupted,       // EINTR, EAGAIN
  InvalidInput,      // EINVAL, ELOOP
  // A failure that no retry can cure, whatever the disk or the connection does meanwhile: bad
  // data from a peer, a path that can never be used (absolute, "..", NUL, a name too long:
  // ENAMETOOLONG), an entry of a type that is never read (a FIFO, a device), a blob of the wrong
  // kind for its place, a blob that does not decode, a failed integrity check. Callers that
  // retry give up at once on it (`Error::is_permanent`); every other kind counts as transient.
  Permanent,
  // A queue, channel or connection that has ended: sends and waits on it fail ("channel closed").
  Closed,
  // A stream that ended before what was to be read had arrived ("early eof").
  EndOfStream,
  // A wait that ran out of time ("timed out after N seconds").
  TimedOut,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other, int os_error = 0)
      : text_(std::move(text)), kind_(kind), os_error_(os_error) {}

  // An error for the errno value `e`, with the system text "<message> (os error <e>)".
  static Error from_errno(int e);

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  // The errno value behind this error, or 0.
  int os_error() const { return os_error_; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }
  // True for a failure no retry can cure (kind `Permanent`).
  bool is_permanent() const { return kind_ == ErrorKind::Permanent; }

  // The same error (kind and errno kept) with the text `text`.
  Error with_text(std::string text) const { return Error(std::move(text), kind_, os_error_); }
  // The same error (text and errno kept) with the kind `kind`.
  Error with_kind(ErrorKind kind) const { return Error(text_, kind, os_error_); }

  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  int os_error_ = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

// A plain text error, for failures that have no kind.
inline Error make_error(std::string text) { return Error(std::move(text)); }
// An error of kind `Permanent`.
inline Error permanent_error(std::string text) {
  return Error(std::move(text), ErrorKind::Permanent);
}

// "channel closed", of kind `Closed`: what a send or wait on an ended queue or connection gives.
inline Error channel_closed() { return Error("channel closed", ErrorKind::Closed); }
// "early eof", of kind `EndOfStream`: a stream that ended before what was to be read arrived.
inline Error early_eof() { return Error("early eof", ErrorKind::EndOfStream); }

// The text of the failure made by `ann_err`: "<context>: <cause>".
std::string annotate(std::string_view context, std::string_view cause);

// The same error for an error value, its text reading "<context>: <the error's text>"; its kind
// and errno are kept.
inline Error ann_err(const Error& e, std::string_view context) {
  return e.with_text(annotate(context, e.text()));
}

// Success passes through untouched; a failure becomes the same failure with the text
// "<context>: <the failure's text>" (kind and errno kept).
template <class T>
Result<T> ann_err(Result<T> r, std::string_view context) {
  if (r.ok()) return r;
  return ann_err(r.error(), context);
}

// ---- Faults ----------------------------------------------------------------------------------

// The exception that reports a broken invariant (a fault, never an expected failure): its fixed
// message and the place in the source that raised it, taken where it is constructed.
//
//   if (offset > size_) throw Fault("SharedBytes::slice out of range");
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& message,
                 std::source_location where = std::source_location::current())
      : std::logic_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

// The report of a fault: its message followed by where it was raised,
// "<message> at <file>:<line>:<column>".
std::string fault_report(const Fault& fault);

// ---- Text helpers ----------------------------------------------------------------------------

// The length of the valid UTF-8 sequence at `s[i]` (i < s.size()) with its code point in `cp`,
// or 0 when the bytes there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t utf8_sequence(std::string_view s, size_t i, uint32_t& cp);
bool valid_utf8(std::string_view s);
// True for C0 and C1 control code points and DEL.
bool is_control(uint32_t cp);
// True for the code points quoted text writes as \u{...}: the non-printable ones (controls,
// format characters, separators other than the space, surrogates, private use and unassigned)
// and the combining ones (Grapheme_Extend), after the Unicode Character Database.
bool is_escaped_in_quotes(uint32_t cp);
// The text of `text` fit for a terminal: control characters (C0, DEL, C1) removed, bytes that
// are not UTF-8 replaced by U+FFFD; `keep_newlines` keeps "\n" and "\t".
std::string terminal_safe(std::string_view text, bool keep_newlines = false);
// How `escape_text` writes the characters it escapes. Backslash, double quote, newline, carriage
// return and tab are always written as \\, \", \n, \r and \t.
struct EscapeStyle {
  bool single_quote = false;    // also write ' as \'
  bool nul_as_zero = true;      // NUL as \0 (else as the other control characters)
  bool braced = true;           // control characters as \u{7f} (else as \u007F)
  bool upper_hex_bytes = true;  // bytes outside valid UTF-8 as \xFF (else \xff)
  // Every other non-printable or combining character (`is_escaped_in_quotes`) too, in the same
  // form as the controls; else only the controls.
  bool unicode = true;
};
// Appends `s` to `out` with the escapes of `style`; every other character is copied unchanged.
void escape_text(std::string& out, std::string_view s, const EscapeStyle& style);

// The quoted debugging form of bytes: quote, backslash, control, other non-printable and
// combining characters escaped ("e\u{301}"), bytes outside valid UTF-8 sequences as \xNN.
std::string debug_quote(std::string_view s);

// The text of a path for messages and log lines: its UTF-8 text (a leading "\\?\" removed), the
// quoted debug form when it is not UTF-8 or holds a control character (a newline, a terminal
// escape), and two double quotes for the empty path (the root of a synchronised folder). Never
// fails.
std::string path_to_string(const std::filesystem::path& path);

// ---- Settings from the environment -----------------------------------------------------------

// The value of the environment variable `name` when it is set and not empty, else nothing: a
// setting that an empty assignment ("NAME=") leaves at its built-in value.
std::optional<std::string> env_setting(const char* name);
// The value of `env_setting(name)`, else `fallback`.
std::string env_setting_or(const char* name, std::string_view fallback);

// Whether text written to the terminal on `fd` may carry styles: `fd` is a terminal and TERM is
// not "dumb".
bool styled_terminal(int fd);

}  // namespace dovranel

#define DOVRANEL_CONCAT_INNER(a, b) a##b
#define DOVRANEL_CONCAT(a, b) DOVRANEL_CONCAT_INNER(a, b)

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function.
#define DOVRANEL_TRY(expr)                                                     \
  do {                                                                         \
    auto&& dv_try_r_ = (expr);                                                 \
    if (!dv_try_r_.ok()) return std::move(dv_try_r_).error();                  \
  } while (0)

// Declares `lhs` from the value of `expr` (a Result), or returns its error.
#define DOVRANEL_TRY_ASSIGN(lhs, expr)                                         \
  auto DOVRANEL_CONCAT(dv_try_, __LINE__) = (expr);                            \
  if (!DOVRANEL_CONCAT(dv_try_, __LINE__).ok())                                \
    return std::move(DOVRANEL_CONCAT(dv_try_, __LINE__)).error();              \
  lhs = std::move(DOVRANEL_CONCAT(dv_try_, __LINE__)).value()

// The same two for coroutines (co_return). Never put a lambda, `?:` or braced list in `expr`.
#define DOVRANEL_CO_TRY(expr)                                                  \
  do {                                                                         \
    auto dv_try_r_ = (expr);                                                   \
    if (!dv_try_r_.ok()) co_return std::move(dv_try_r_).error();               \
  } while (0)

#define DOVRANEL_CO_TRY_ASSIGN(lhs, expr)                                      \
  auto DOVRANEL_CONCAT(dv_try_, __LINE__) = (expr);                            \
  if (!DOVRANEL_CONCAT(dv_try_, __LINE__).ok())                                \
    co_return std::move(DOVRANEL_CONCAT(dv_try_, __LINE__)).error();           \
  lhs = std::move(DOVRANEL_CONCAT(dv_try_, __LINE__)).value()

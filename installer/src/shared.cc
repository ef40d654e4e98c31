#include "shared.h"

#include <cstring>

namespace dovranel {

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
    default:
      break;
  }
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = strerror_r(e, buf, sizeof buf);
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

}  // namespace dovranel

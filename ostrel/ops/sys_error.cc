/*
 * Turns an error code into text in several forms: plain, with its number, with its symbolic name,
 * or as a structured record. The code is an errno value or one of the negative codes for a NUL
 * byte in a string, which have no system number. ErrnoDescription supplies the wording and the
 * other text functions wrap it; nothing is kept between calls.
 */
#include "ostrel/ops/sys_error.h"

#include <errno.h>
#include <string.h>

#include "base/quote.h"

namespace ops {

std::string ErrnoDescription(int err) {
  if (err == kNulInPath) return "file name contained an unexpected NUL byte";
  if (err == kNulInArg) return "nul byte found in provided data";
  char buf[256];
  // The result is copied into the returned string before buf goes out of scope. Reading buf itself
  // would miss texts that are not stored there.
  return strerror_r(err, buf, sizeof buf);  // GNU: may return a static text
}

// ENOENT gives "No such file or directory (os error 2)"; negative codes get no suffix.
std::string OsErrorText(int err) {
  if (err < 0) return ErrnoDescription(err);
  return ErrnoDescription(err) + " (os error " + std::to_string(err) + ")";
}

// Needs a positive errno known to the C library. Others, negative codes included, give the fixed
// unknown text.
std::string SymbolicErrorText(int err) {
  const char* name = err > 0 ? strerrorname_np(err) : nullptr;
  if (name == nullptr) return "UnknownErrno: Unknown errno";
  return std::string(name) + ": " + ErrnoDescription(err);
}

const char* ErrorKindName(int err) {
  switch (err) {
    case EPERM: case EACCES: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EINTR: return "Interrupted";
    case E2BIG: return "ArgumentListTooLong";
    // EWOULDBLOCK has the same value on Linux, so a label of its own would not compile.
    case EAGAIN: return "WouldBlock";
    case ENOMEM: return "OutOfMemory";
    case EBUSY: return "ResourceBusy";
    case EEXIST: return "AlreadyExists";
    case EXDEV: return "CrossesDevices";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EINVAL: return "InvalidInput";
    case ETXTBSY: return "ExecutableFileBusy";
    case EFBIG: return "FileTooLarge";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EROFS: return "ReadOnlyFilesystem";
    case EMLINK: return "TooManyLinks";
    case EPIPE: return "BrokenPipe";
    case EDEADLK: return "Deadlock";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENOSYS: return "Unsupported";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case ELOOP: return "FilesystemLoop";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case ETIMEDOUT: return "TimedOut";
    case ECONNREFUSED: return "ConnectionRefused";
    case EHOSTUNREACH: return "HostUnreachable";
    case ESTALE: return "StaleNetworkFileHandle";
    case EDQUOT: return "FilesystemQuotaExceeded";
    default: return "Uncategorized";
  }
}

// Negative codes are always InvalidInput and show no number. ENOENT starts with "Os { code: 2,
// kind: NotFound".
std::string StructuredErrorText(int err) {
  if (err < 0) {
    return "Error { kind: InvalidInput, message: " + base::Quote(ErrnoDescription(err)) + " }";
  }
  return "Os { code: " + std::to_string(err) + ", kind: " + ErrorKindName(err) +
         ", message: " + base::Quote(ErrnoDescription(err)) + " }";
}

}  // namespace ops

// The one mapping of platform error numbers onto the Windows Sockets numbering
// and the texts of those numbers.
#include <netdb.h>

#include <cerrno>

#include "net/wsocket.h"
#include "net/wsocket_internal.h"

namespace talvik {

namespace {

// The one table from platform error numbers (errno positive, getaddrinfo
// results negative) to the Windows Sockets numbering.
struct TErrorMapEntry {
  int platform;
  int wsa;
};
// Searched linearly by WSocketErrorCode, where the first matching entry wins, so a second entry
// with the same platform number would never be reached. Several platform numbers share one result
// (EPERM and EACCES both give WSAEACCES), so the mapping cannot be inverted.
const TErrorMapEntry kErrorMap[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EAGAIN, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},  // sending on a connection the peer has gone from
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
    {EAI_NONAME, WSAHOST_NOT_FOUND},
    {EAI_SERVICE, WSAHOST_NOT_FOUND},
    {EAI_AGAIN, WSATRY_AGAIN},
    {EAI_FAIL, WSANO_RECOVERY},
    {EAI_NODATA, WSANO_DATA},
    {EAI_ADDRFAMILY, WSANO_DATA},
    {EAI_FAMILY, WSAEAFNOSUPPORT},
    {EAI_SOCKTYPE, WSAESOCKTNOSUPPORT},
    {EAI_MEMORY, WSAENOBUFS},
    {EAI_BADFLAGS, WSAEINVAL},
    {EAI_OVERFLOW, WSAEINVAL},
};

struct TErrorText {
  int code;
  const char* text;
};
// Keyed by Windows Sockets codes rather than platform numbers. It also holds codes that no
// kErrorMap entry produces, such as WSAEPROCLIM, WSASYSNOTREADY and the TLS codes, so
// WSocketErrorDesc can describe codes that reach it by other routes. Code 0 has its own text.
const TErrorText kErrorTexts[] = {
    {0, "No Error"},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on non-socket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Address not available"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Connection aborted"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after socket shutdown"},
    {WSAETOOMANYREFS, "Too many references: can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disc quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network sub-system is unusable"},
    {WSAVERNOTSUPPORTED, "WinSock DLL cannot support this application"},
    {WSANOTINITIALISED, "WinSock not initialized"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non-authoritative host not found"},
    {WSANO_RECOVERY, "Non-recoverable error"},
    {WSANO_DATA, "No Data"},
    // The TLS layer's own codes.
    {WSATLS_HANDSHAKE, "TLS handshake failed"},
    {WSATLS_CERTIFICATE, "Server certificate not accepted"},
    {WSATLS_PROTOCOL, "TLS protocol error"},
    {WSATLS_CLOSED, "Connection closed during the TLS handshake"},
};

}  // namespace

namespace wsocket_internal {
// The notice uses CRLF line breaks and holds non-ASCII bytes written as hex escapes. Because a \x
// escape consumes every following hex digit, the literal is split right after the escape, and the
// "en" continues in a separate adjacent literal. Otherwise the e would be read as part of the
// escape.
const char kPortInUseNotice[] =
    "\r\n\r\n\r\nDer Port (default 21) wird bereits von einem anderen Programm verwendet.\r\n"
    "Bitte schlie\xc3\x9f"
    "en Sie das andere Programm (z.B. anderer FTP Server oder Firewall) oder w\xc3\xa4hlen "
    "Sie einen anderen Port.\r\nServerneustart erforderlich!!!\r\n\r\n"
    "The Port 21 is used by another programm. Please stop the other programm which uses this port and "
    "restart "
    "this server";
}  // namespace wsocket_internal

// Turns an errno value or a getaddrinfo result into the Windows Sockets numbering. For example,
// EPIPE gives WSAECONNRESET and EAI_AGAIN gives WSATRY_AGAIN. Zero passes through as zero, meaning
// no error.
int WSocketErrorCode(int PlatformError) {
  if (PlatformError == 0) return 0;
  // EAI_SYSTEM says the real cause is in errno, so errno is mapped by a single recursive call. A
  // nonzero errno can never equal the negative EAI_SYSTEM, so the recursion stops after one step.
  // When errno is 0 there is no cause to report, and WSAEINVAL is returned.
  if (PlatformError == EAI_SYSTEM) return errno ? WSocketErrorCode(errno) : WSAEINVAL;
  for (const auto& e : kErrorMap) {
    if (e.platform == PlatformError) return e.wsa;
  }
  // Any platform number missing from the table, including one passed in already in the Windows
  // numbering, falls back to WSAEINVAL rather than being passed through.
  return WSAEINVAL;
}

// Looks the code up in kErrorTexts and returns a copy of its static text. A code absent from the
// table, negative or unknown, gives the fixed fallback text instead of an empty string.
std::string WSocketErrorDesc(int Code) {
  for (const auto& e : kErrorTexts) {
    if (e.code == Code) return e.text;
  }
  return "Not a WinSock error";
}

}  // namespace talvik

// Win32 error codes and their texts, compiled in: the system prints the
// symbolic name and the message of a code without the platform's message
// tables. Linux errno values are mapped to these codes where a call fails.
//
// Each text is the symbolic name, ": ", the message and one blank. The codes
// that are also C-runtime errno numbers carry both meanings ("ENOENT*: ...
// OR: ..." with two blanks at the end). The general HRESULTs stand twice, in
// two adjacent equal entries, as they always have: harmless for the search.
#include <errno.h>

#include <cstdlib>

#include "os/ntport.h"

namespace {

// One row of kErrTable: a code with its symbolic name as 8-bit text and its full UTF-16 message,
// both in static storage that callers get by pointer and must not free.
struct ErrEntry {
  // Compared as unsigned 32-bit values, so HRESULTs such as 0x80004001 sort after the socket codes
  // in the 11000s.
  uint32_t code;
  // For EX rows this is the Win32 symbol, not the errno name; the errno name only appears inside
  // text.
  const char* name;
  // The symbolic name, ": ", the message and trailing blanks, ready to print as it stands.
  const ORV_UTF16* text;
};

// Putting u"" first makes the whole literal concatenation UTF-16. For example, E(5,
// ERROR_ACCESS_DENIED, "Access is denied.") gives the name "ERROR_ACCESS_DENIED" and the text
// u"ERROR_ACCESS_DENIED: Access is denied. ".
#define E(code, name, msg) {code, #name, u"" #name ": " msg " "}
// errname is already a string literal and is not stringized; only name is. EX(2, "ENOENT", ...)
// gives the name "ERROR_FILE_NOT_FOUND" and a text that begins with "ENOENT*: No such file or
// directory OR: ".
#define EX(code, errname, errmsg, name, msg) \
  {code, #name, u"" errname "*: " errmsg " OR: " msg "  "}

// Sorted by code as unsigned 32-bit numbers.
const ErrEntry kErrTable[] = {
    E(0, ERROR_SUCCESS, "The operation completed successfully."),
    E(1, ERROR_INVALID_FUNCTION, "Incorrect function."),
    EX(2, "ENOENT", "No such file or directory", ERROR_FILE_NOT_FOUND,
       "The system cannot find the file specified."),
    E(3, ERROR_PATH_NOT_FOUND, "The system cannot find the path specified."),
    E(4, ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file."),
    E(5, ERROR_ACCESS_DENIED, "Access is denied."),
    E(6, ERROR_INVALID_HANDLE, "The handle is invalid."),
    EX(7, "E2BIG", "Arg list too long", ERROR_ARENA_TRASHED, "The storage control blocks were destroyed."),
    EX(8, "ENOEXEC", "Exec format error", ERROR_NOT_ENOUGH_MEMORY,
       "Not enough storage is available to process this command."),
    EX(9, "EBADF", "Bad file descriptor", ERROR_INVALID_BLOCK,
       "The storage control block address is invalid."),
    EX(10, "ECHILD", "No child processes", ERROR_BAD_ENVIRONMENT, "The environment is incorrect."),
    EX(11, "EAGAIN", "Resource temporarily unavailable", ERROR_BAD_FORMAT,
       "An attempt was made to load a program with an incorrect format."),
    EX(12, "ENOMEM", "Not enough space", ERROR_INVALID_ACCESS, "The access code is invalid."),
    EX(13, "EACCES", "Permission denied", ERROR_INVALID_DATA, "The data is invalid."),
    E(14, ERROR_OUTOFMEMORY, "Not enough storage is available to complete this operation."),
    E(15, ERROR_INVALID_DRIVE, "The system cannot find the drive specified."),
    E(16, ERROR_CURRENT_DIRECTORY, "The directory cannot be removed."),
    EX(17, "EEXIST", "File exists", ERROR_NOT_SAME_DEVICE,
       "The system cannot move the file to a different disk drive."),
    EX(18, "EXDEV", "Improper link", ERROR_NO_MORE_FILES, "There are no more files."),
    E(19, ERROR_WRITE_PROTECT, "The media is write protected."),
    E(20, ERROR_BAD_UNIT, "The system cannot find the device specified."),
    E(21, ERROR_NOT_READY, "The device is not ready."),
    EX(22, "EINVAL", "Invalid argument", ERROR_BAD_COMMAND, "The device does not recognize the command."),
    E(23, ERROR_CRC, "Data error (cyclic redundancy check)."),
    EX(24, "EMFILE", "Too many open files", ERROR_BAD_LENGTH,
       "The program issued a command but the command length is incorrect."),
    E(25, ERROR_SEEK, "The drive cannot locate a specific area or track on the disk."),
    E(26, ERROR_NOT_DOS_DISK, "The specified disk or diskette cannot be accessed."),
    E(27, ERROR_SECTOR_NOT_FOUND, "The drive cannot find the sector requested."),
    EX(28, "ENOSPC", "No space left on device", ERROR_OUT_OF_PAPER, "The printer is out of paper."),
    E(29, ERROR_WRITE_FAULT, "The system cannot write to the specified device."),
    E(30, ERROR_READ_FAULT, "The system cannot read from the specified device."),
    E(31, ERROR_GEN_FAILURE, "A device attached to the system is not functioning."),
    E(32, ERROR_SHARING_VIOLATION,
      "The process cannot access the file because it is being used by another process."),
    EX(33, "EDOM", "Domain error", ERROR_LOCK_VIOLATION,
       "The process cannot access the file because another process has locked a portion of the file."),
    E(34, ERROR_WRONG_DISK, "The wrong diskette is in the drive."),
    EX(36, "EDEADLOCK", "Resource deadlock avoided", ERROR_SHARING_BUFFER_EXCEEDED,
       "Too many files opened for sharing."),
    E(38, ERROR_HANDLE_EOF, "Reached the end of the file."),
    E(39, ERROR_HANDLE_DISK_FULL, "The disk is full."),
    E(50, ERROR_NOT_SUPPORTED, "The request is not supported."),
    E(53, ERROR_BAD_NETPATH, "The network path was not found."),
    E(64, ERROR_NETNAME_DELETED, "The specified network name is no longer available."),
    E(67, ERROR_BAD_NET_NAME, "The network name cannot be found."),
    E(80, ERROR_FILE_EXISTS, "The file exists."),
    E(87, ERROR_INVALID_PARAMETER, "The parameter is incorrect."),
    E(109, ERROR_BROKEN_PIPE, "The pipe has been ended."),
    E(110, ERROR_OPEN_FAILED, "The system cannot open the device or file specified."),
    E(111, ERROR_BUFFER_OVERFLOW, "The file name is too long."),
    E(112, ERROR_DISK_FULL, "There is not enough space on the disk."),
    E(120, ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system."),
    E(121, ERROR_SEM_TIMEOUT, "The semaphore timeout period has expired."),
    E(122, ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small."),
    E(123, ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect."),
    E(126, ERROR_MOD_NOT_FOUND, "The specified module could not be found."),
    E(127, ERROR_PROC_NOT_FOUND, "The specified procedure could not be found."),
    E(145, ERROR_DIR_NOT_EMPTY, "The directory is not empty."),
    E(158, ERROR_NOT_LOCKED, "The segment is already unlocked."),
    E(161, ERROR_BAD_PATHNAME, "The specified path is invalid."),
    E(170, ERROR_BUSY, "The requested resource is in use."),
    E(183, ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists."),
    E(187, ERROR_SEM_NOT_FOUND, "The specified system semaphore name was not found."),
    E(193, ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application."),
    E(206, ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long."),
    E(232, ERROR_NO_DATA, "The pipe is being closed."),
    E(234, ERROR_MORE_DATA, "More data is available."),
    E(258, WAIT_TIMEOUT, "The wait operation timed out."),
    E(259, ERROR_NO_MORE_ITEMS, "No more data is available."),
    E(267, ERROR_DIRECTORY, "The directory name is invalid."),
    E(288, ERROR_NOT_OWNER, "Attempt to release mutex not owned by caller."),
    E(298, ERROR_TOO_MANY_POSTS, "Too many posts were made to a semaphore."),
    E(299, ERROR_PARTIAL_COPY,
      "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."),
    E(487, ERROR_INVALID_ADDRESS, "Attempt to access invalid address."),
    E(995, ERROR_OPERATION_ABORTED,
      "The I/O operation has been aborted because of either a thread exit or an application request."),
    E(998, ERROR_NOACCESS, "Invalid access to memory location."),
    E(1114, ERROR_DLL_INIT_FAILED, "A dynamic link library (DLL) initialization routine failed."),
    E(1168, ERROR_NOT_FOUND, "Element not found."),
    E(1223, ERROR_CANCELLED, "The operation was canceled by the user."),
    E(1455, ERROR_COMMITMENT_LIMIT, "The paging file is too small for this operation to complete."),
    E(1460, ERROR_TIMEOUT, "This operation returned because the timeout period expired."),
    E(2310, NERR_NetNameNotFound, "This shared resource does not exist."),
    E(10004, WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall."),
    E(10013, WSAEACCES,
      "An attempt was made to access a socket in a way forbidden by its access permissions."),
    E(10022, WSAEINVAL, "An invalid argument was supplied."),
    E(10024, WSAEMFILE, "Too many open sockets."),
    E(10035, WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately."),
    E(10036, WSAEINPROGRESS, "A blocking operation is currently executing."),
    E(10038, WSAENOTSOCK, "An operation was attempted on something that is not a socket."),
    E(10044, WSAESOCKTNOSUPPORT,
      "The support for the specified socket type does not exist in this address family."),
    E(10047, WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used."),
    E(10048, WSAEADDRINUSE,
      "Only one usage of each socket address (protocol/network address/port) is normally permitted."),
    E(10049, WSAEADDRNOTAVAIL, "The requested address is not valid in its context."),
    E(10050, WSAENETDOWN, "A socket operation encountered a dead network."),
    E(10051, WSAENETUNREACH, "A socket operation was attempted to an unreachable network."),
    E(10053, WSAECONNABORTED,
      "An established connection was aborted by the software in your host machine."),
    E(10054, WSAECONNRESET, "An existing connection was forcibly closed by the remote host."),
    E(10055, WSAENOBUFS,
      "An operation on a socket could not be performed because the system lacked sufficient buffer "
      "space or because a queue was full."),
    E(10057, WSAENOTCONN,
      "A request to send or receive data was disallowed because the socket is not connected and "
      "(when sending on a datagram socket using a sendto call) no address was supplied."),
    E(10060, WSAETIMEDOUT,
      "A connection attempt failed because the connected party did not properly respond after a "
      "period of time, or established connection failed because connected host has failed to respond."),
    E(10061, WSAECONNREFUSED,
      "No connection could be made because the target machine actively refused it."),
    E(10065, WSAEHOSTUNREACH, "A socket operation was attempted to an unreachable host."),
    E(10109, WSATYPE_NOT_FOUND, "The specified class was not found."),
    E(11001, WSAHOST_NOT_FOUND, "No such host is known."),
    E(11002, WSATRY_AGAIN,
      "This is usually a temporary error during hostname resolution and means that the local server "
      "did not receive a response from an authoritative server."),
    E(11003, WSANO_RECOVERY, "A non-recoverable error occurred during a database lookup."),
    E(11004, WSANO_DATA, "The requested name is valid, but no data of the requested type was found."),
    E(0x80004001u, E_NOTIMPL, "Not implemented"),
    E(0x80004001u, E_NOTIMPL, "Not implemented"),
    E(0x80004002u, E_NOINTERFACE, "No such interface supported"),
    E(0x80004002u, E_NOINTERFACE, "No such interface supported"),
    E(0x80004003u, E_POINTER, "Invalid pointer"),
    E(0x80004003u, E_POINTER, "Invalid pointer"),
    E(0x80004004u, E_ABORT, "Operation aborted"),
    E(0x80004004u, E_ABORT, "Operation aborted"),
    E(0x80004005u, E_FAIL, "Unspecified error"),
    E(0x80004005u, E_FAIL, "Unspecified error"),
    E(0x80070005u, E_ACCESSDENIED, "General access denied error"),
    E(0x80070005u, E_ACCESSDENIED, "General access denied error"),
    E(0x80070006u, E_HANDLE, "Invalid handle"),
    E(0x80070006u, E_HANDLE, "Invalid handle"),
    E(0x8007000Eu, E_OUTOFMEMORY, "Ran out of memory"),
    E(0x8007000Eu, E_OUTOFMEMORY, "Ran out of memory"),
    E(0x80070057u, E_INVALIDARG, "One or more arguments are invalid"),
    E(0x80070057u, E_INVALIDARG, "One or more arguments are invalid"),
    E(0xC0090002u, ERROR_ALL_SIDS_FILTERED, "The SID filtering operation removed all SIDs."),
    {0, nullptr, nullptr},
};

#undef E
#undef EX

// Counts the closing {0, nullptr, nullptr} row too, so anything that searches or walks the table
// must stop at kErrCount - 1.
const size_t kErrCount = sizeof kErrTable / sizeof kErrTable[0];

// Comparator for bsearch. The key is a pointer to a bare uint32_t, not an ErrEntry, so the two
// arguments differ in type and must not be swapped.
int compareEntries(const void* key, const void* entry) {
  const ErrEntry* e = static_cast<const ErrEntry*>(entry);
  // The order used here must match the order of the rows. A row out of place makes bsearch miss
  // codes near it without any error.
  return NTErrorCodeCompare(*static_cast<const uint32_t*>(key), e->code);
}

// Binary search over the sorted rows. It returns nullptr for a code that has no row, such as 35 or
// 0x80004000.
const ErrEntry* findEntry(uint32_t code) {
  // The closing {0, null} entry sits outside the searched range.
  return static_cast<const ErrEntry*>(
      bsearch(&code, kErrTable, kErrCount - 1, sizeof(ErrEntry), compareEntries));
}

}  // namespace

// Plain unsigned three-way compare returning -1, 0 or 1. It avoids a - b, which would wrap around
// for codes that differ by 2^31 or more.
int NTErrorCodeCompare(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Never returns null: callers get either a row's text or an empty UTF-16 string, so the result can
// be printed without a check.
const ORV_UTF16* NTErrorText(uint32_t code) {
  // Code 0 gives empty text on purpose, without a search, even though an ERROR_SUCCESS row exists.
  // A success code therefore adds nothing to a message.
  if (code == 0) return u"";
  const ErrEntry* e = findEntry(code);
  return e ? e->text : u"";
}

// Unlike NTErrorText, this returns nullptr for an unknown code, so callers must check it. Code 0
// is searched normally and yields "ERROR_SUCCESS".
const char* NTErrorName(uint32_t code) {
  const ErrEntry* e = findEntry(code);
  return e ? e->name : nullptr;
}

// Maps a Linux errno value to a Win32 code that has a row in kErrTable, so NTErrorText and
// NTErrorName can describe it. For example, EEXIST gives 183, whose name is
// "ERROR_ALREADY_EXISTS".
uint32_t NTWin32ErrorOfErrno(int err) {
  switch (err) {
    // errno 0 stays 0, so a call that did not fail keeps the success code and NTErrorText gives
    // empty text for it.
    case 0: return 0;
    // The result is a Win32 code, not the errno number: ENOENT and ENXIO both become 2, whose text
    // is the ENOENT/ERROR_FILE_NOT_FOUND double entry.
    case ENOENT: case ENXIO: return 2;
    case ENOTDIR: return 267;
    // Every kind of permission or read-only failure becomes ERROR_ACCESS_DENIED (5).
    case EPERM: case EACCES: case EROFS: return 5;
    case EBADF: case EIDRM: return 6;
    case ENOMEM: return 8;
    case EMFILE: case ENFILE: return 4;
    // Several argument and size errors all become ERROR_INVALID_PARAMETER (87), so the exact errno
    // cannot be recovered from the result.
    case EINVAL: case E2BIG: case EOVERFLOW: case ESRCH: return 87;
    case EEXIST: return 183;
    case ENOSPC: return 112;
    // Both a busy resource and a call that would block become ERROR_BUSY (170).
    case EBUSY: case EAGAIN: return 170;
    // An interrupted call becomes ERROR_OPERATION_ABORTED (995).
    case EINTR: return 995;
    case ETIMEDOUT: return 1460;
    case ENOSYS: case EOPNOTSUPP: return 50;
    case ENAMETOOLONG: return 206;
    case ENOTEMPTY: return 145;
    case EPIPE: return 109;
    case EFAULT: return 998;
    case ERANGE: return 122;
    // The result 36 is not a number that any other case returns; its row pairs the EDEADLOCK text
    // with ERROR_SHARING_BUFFER_EXCEEDED.
    case EDEADLK: return 36;
    // ENOEXEC becomes ERROR_BAD_EXE_FORMAT (193), whose message keeps its "%1" mark unfilled.
    case ENOEXEC: return 193;
    // Any errno not listed above becomes ERROR_GEN_FAILURE (31), so the result always has a row in
    // the table.
    default: return 31;
  }
}

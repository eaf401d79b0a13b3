#pragma once

// The exception boundary of every file-system operation of both adapters.
// Below the adapters failures travel as exceptions; the kernel and the C
// interface get a negative errno.  Each operation body runs as
//
//   try {
//     ...
//     return 0;
//   } catch (...) {
//     return TranslateExceptionToErrno();            // or, under stale-id
//     return TranslateExceptionToErrno(lookup_count);  // revalidation
//   }
//
// The mapping, first match wins:
//   EcErrorException        code CATCHUP_DID_NOT_YIELD_HEALTHY -EAGAIN, else -EIO
//   PosixErrorException     minus its errno; -ESTALE for ENOENT when the
//                           stale-inode rule is on and the kernel still holds
//                           a lookup of the inode ("/lowlevel/stale_filehandle_ops")
//   ErrorResponseException  RETRY -EAGAIN, ACCESS_DENIED -EACCES,
//                           ENTITY_NOT_FOUND -ENOENT, MAJORITY_INACCESSIBLE
//                           -EPERM, else -EIO
//   other VelmoraException  -EIO
//   std::bad_alloc          -ENOMEM
//   other std::exception    -EIO (boost's exceptions among them): one
//                           malformed answer fails one operation, not the mount
//   anything else           the uncaught-exception handler, which ends the
//                           process
// Every ErrorResponseException and every exception of the last four rows
// that returns counts in "/client/application_errors", also when its log
// line is not written.  An errno outside 1..4095 (a server's, passed on by
// the RPC layer) gives -EIO and counts too: 0 would report the failure as a
// success.
//
// Thread safety: runs on the operation's thread; touches only striped
// counters and the log.

#include <cstdint>

#include "base/function_ref.h"

namespace velmora {

// The number of lookups the kernel holds on the operation's inode.  Called
// at most once, inside the catch handler; must not throw.
using LookupCountQuery = FunctionRef<uint64_t()>;

// Call only while an exception is being handled.  The stale-inode rule off.
int TranslateExceptionToErrno();
// The stale-inode rule on, for the operations run under stale-id
// revalidation.
int TranslateExceptionToErrno(LookupCountQuery lookup_count);

}  // namespace velmora

#pragma once

// Texts of one open file's row on "/oft": its access-pattern windows, its
// encryption, its advisory locks and the read and write streams its pattern
// detector sees.  Each takes the record's mutex as held by the caller.
//
// Text that others choose (lock owners, the detector's handle keys, pattern
// and rule names) is HTML-escaped; the markup is the renderers' own.

#include <string>

#include "util/open_file_table_info.h"

namespace velmora {

// "[ Random, sequential(horizon: 15) ]"; "[  ]" without windows.
std::string FormatAccessPatterns(const OpenFileInfo& record) REQUIRES(record.mutex());
// "AES_XTS_256, USER keys", or "Not encrypted" without an encryption method.
std::string FormatEncryption(const OpenFileInfo& record) REQUIRES(record.mutex());
// "none", or the timeout line and one block per lock in stored order.
std::string FormatLocks(const OpenFileInfo& record) REQUIRES(record.mutex());
// The detector's write-sync summary and the table of its streams per file
// handle; "PatternDetector already destroyed" when the record has no
// detector (any more).  The detector is kept alive while its status is
// taken; the table is built from that copy.
std::string RenderIoStreams(const OpenFileInfo& record) REQUIRES(record.mutex());

}  // namespace velmora

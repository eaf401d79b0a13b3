#pragma once

// "/buffers" ("Buffer Pools"): the counters of the active buffer pool, one
// table row per size class and one for unpooled buffers.  Listed in the
// landing menu; every sub-path gives the same page.
//
// Thread safety: the page holds no state; the rows are a lock-free snapshot.

#include <string>

#include "util/status_server_page.h"

namespace velmora {

class BufferPoolStatusPage : public StatusServerPage {
 public:
  BufferPoolStatusPage();
  // The table of the active pool; without one, the table has only its
  // header row.
  std::string GetHtmlBody(const std::string& sub_path) override;
  bool IsHidden() const override;
};

// The process-wide page, created on first use.
BufferPoolStatusPage* GetBufferPoolStatusPage();

}  // namespace velmora

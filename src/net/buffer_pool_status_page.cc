/*
 * Renders the buffer pool counters as an HTML table, built anew as a string on each request.
 * GetHtmlBody writes the header row, then takes the statistics rows of the active pool and adds
 * one table row for each, cell by cell, through AppendBufferPoolCell.
 */
#include "net/buffer_pool_status_page.h"

#include "net/buffer_pool.h"
#include "net/global_buffer_pool.h"

namespace velmora {

namespace {

void AppendBufferPoolCell(const std::string& value, std::string* out) {
  out->append("<td>").append(value).append("</td>");
}

}  // namespace

BufferPoolStatusPage::BufferPoolStatusPage() : StatusServerPage("/buffers", "Buffer Pools") {}

std::string BufferPoolStatusPage::GetHtmlBody(const std::string& /*sub_path*/) {
  std::string out =
      "<table style=\"width: 30%;text-align: right; white-space:nowrap; "
      "font-family: monospace\">"
      "<tr><td>buffer size</td><td>free in pool</td><td>numRequests</td>"
      "<td>creates</td><td>deletes</td><td>in use</td></tr>";
  // A page request must not end the process before the pool exists.
  if (ScopedGlobalBufferPool::IsActive()) {
    for (const BufferPoolStatusRow& row : BufferPool::GetBufferPoolStatistics(*GetBufferPool())) {
      out.append("<tr>");
      AppendBufferPoolCell(row.size, &out);
      // A free count of -1 marks the row of unpooled buffers, which have no free list to count.
      AppendBufferPoolCell(row.free == -1 ? "unpooled" : std::to_string(row.free), &out);
      AppendBufferPoolCell(std::to_string(row.num_requests), &out);
      AppendBufferPoolCell(std::to_string(row.creates), &out);
      AppendBufferPoolCell(std::to_string(row.deletes), &out);
      AppendBufferPoolCell(std::to_string(row.in_use), &out);
      out.append("</tr>");
    }
  }
  out.append("</table>");
  return out;
}

bool BufferPoolStatusPage::IsHidden() const { return false; }

BufferPoolStatusPage* GetBufferPoolStatusPage() {
  // Concurrent first calls still construct one page, and it is never deleted, so the pointer stays
  // valid until the process ends.
  static auto* const page = new BufferPoolStatusPage();
  return page;
}

}  // namespace velmora

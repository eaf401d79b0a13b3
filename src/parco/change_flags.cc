/*
 * Renders change bits as text of fixed width; the table's row order, not the bit values, sets the
 * columns: 0x82 gives ".f....t.".
 */
#include "parco/change_flags.h"

namespace velmora {

std::string ChangeFlags::Summary() const {
  static constexpr struct {
    Bit bit;
    char letter;
  } kPositions[] = {{kDirectory, 'd'}, {kFileData, 'f'}, {kSymlink, 's'}, {kHardLink, 'l'},
                    {kOwner, 'o'},     {kMode, 'm'},     {kTime, 't'},    {kXattrs, 'x'}};
  std::string summary;
  for (const auto& position : kPositions) {
    summary += Has(position.bit) ? position.letter : '.';
  }
  return summary;
}

}  // namespace velmora

/*
 * Instantiates the template for long, satisfying the header's extern declaration.
 */
#include "async_io/wait_on_callbacks-inl.h"

namespace velmora {

template class WaitOnCallbacks<long>;

}  // namespace velmora

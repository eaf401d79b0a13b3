/*
 * Picks the path of a read by checks in a fixed order where the first match wins: block locking,
 * then direct I/O, then random access. What matches none gets the default route, the plain cache.
 */
#include "cache/read_route.h"

namespace velmora {

ReadRoute ChooseReadRoute(const ReadRouteRequest& request) {
  if (request.block_locking) {
    // Locked against the unaligned direct writes that switched it on.
    return ReadRoute{.path = ReadRoute::Path::kCache, .cache_as_direct = request.direct, .lock_blocks = true};
  }
  if (request.direct) {
    const ReadRoute::Path path = request.erasure_coded ? ReadRoute::Path::kStorage : ReadRoute::Path::kBypass;
    // Set although the path is not the cache: a refused bypass falls back to the cache and needs
    // the flag there.
    return ReadRoute{.path = path, .cache_as_direct = true, .lock_blocks = false};
  }
  if (request.pattern == AccessPattern::Random && !request.erasure_coded) {
    return ReadRoute{.path = ReadRoute::Path::kBypass, .cache_as_direct = false, .lock_blocks = false};
  }
  return ReadRoute{};
}

std::string ReadRouteText(const ReadRoute& route) {
  std::string text = route.path == ReadRoute::Path::kStorage  ? "storage"
                     : route.path == ReadRoute::Path::kBypass ? "bypass"
                                                              : "cache";
  if (route.cache_as_direct) text += " direct";
  if (route.lock_blocks) text += " locked";
  return text;
}

}  // namespace velmora

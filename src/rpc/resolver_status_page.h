#pragma once

// ResolverStatuspage: "/resolver", the target resolver's cache as a table
// (target, result, endpoints, accessed) and the last word on the registry's
// own resolution.  One page per process, made on first use; it shows the
// cache attached last and is empty while none is attached.  It has no JSON
// form of its own.
//
// Thread safety: any thread.  mutex_ guards the attached cache and is held
// while a body is rendered from it, so that a cache that detaches itself
// (when its resolver goes) is never read afterwards.  Lock order: mutex_
// before the cache's mutex.

#include <string>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "util/status_server_page.h"

namespace velmora {

class TargetCache;

class ResolverStatuspage : public StatusServerPage {
 public:
  static ResolverStatuspage* Instance();

  // Shows `cache` (not owned) from now on.
  void AttachCache(TargetCache* cache);
  // Shows nothing any more if `cache` is the one shown.
  void DetachCache(TargetCache* cache);

  std::string GetHtmlBody(const std::string& sub_path) override;

 private:
  ResolverStatuspage();

  Mutex mutex_;
  TargetCache* cache_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace velmora

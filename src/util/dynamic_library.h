#pragma once

// DynamicLibrary: the one owner of a shared library opened at run time.
// Libraries the programs can do without (libnuma for process placement,
// libibverbs for RDMA) are never linked: they are opened by name while the
// program runs, their entry points looked up by symbol, and a machine that
// lacks them runs on without the feature.
//
//   DynamicLibrary library("libnuma.so.1");              // throws when absent
//   auto nodes = reinterpret_cast<int (*)()>(library.Resolve("numa_num_configured_nodes"));
//
// The library stays loaded for as long as the object lives; destroying it
// closes the handle, so no address it resolved may be used afterwards.
//
// Thread safety: Resolve may run on several threads at once (the loader's
// error text is per thread); construction and destruction must not race
// with calls on the same object.

namespace velmora {

class DynamicLibrary {
 public:
  // Opens `name` with lazy binding.  Throws std::runtime_error
  // "Failed to load library <name>" when the loader refuses it.  A null
  // name stands for the running program with the libraries it was started
  // with (what it may or may not have been linked with, such as its
  // allocator), which is always there.
  explicit DynamicLibrary(const char* name);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // The address of `symbol`, never null.  Throws std::runtime_error
  // "Failed to resolve function <symbol>: <loader's text>" when the library
  // does not define it.
  void* Resolve(const char* symbol);

 private:
  void* handle_;
};

}  // namespace velmora

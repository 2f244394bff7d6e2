// Libraries loaded at run time, when a feature first needs them (libcrypto for accounts, libssl
// for HTTPS, TurboJPEG for the placeholder): a service that does without the feature never maps
// them. Their functions are found by name and declared like the library's own.
#pragma once

#include <dlfcn.h>

#include <string>

#include "base/error.hpp"

namespace camstream::shared_library {

// What the loader said of its last failure.
inline std::string lastError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The library of `soname`, its symbols kept to itself; the error names it and says why not.
inline Result<void*> open(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Error(std::string("cannot load ") + soname + ": " + lastError());
  return handle;
}

// Points `function` at the library's function `name`; false when it has none.
template <typename Function>
bool find(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  return function != nullptr;
}

// The failure of a library found without one of the functions asked for.
inline Error lacking(const char* soname) { return Error(std::string(soname) + " lacks a function: " + lastError()); }

}  // namespace camstream::shared_library

/*
 * Loads a library with dlopen and looks its functions up by name, keeping the text of the first
 * failure.
 */
#include "imagelib/sys/late_library.h"

#include <dlfcn.h>

LateLibrary::LateLibrary(const char* soname) : soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = why ? why : soname_ + ": cannot be loaded";
  }
}

void* LateLibrary::address(const char* symbol) {
  void* f = dlsym(RTLD_DEFAULT, symbol);
  // RTLD_LOCAL does not add the library to the global scope, hence this second search by handle.
  if (!f && handle_) f = dlsym(handle_, symbol);
  if (!f && error_.empty()) error_ = soname_ + ": no " + symbol;
  return f;
}

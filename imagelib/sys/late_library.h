#pragma once

// A shared library loaded when it is first needed instead of at every start:
// a program whose commands mostly never use it does not pay for mapping and
// relocating it (and what it needs in turn).

#include <string>

class LateLibrary {
 public:
  // Loads soname now, its symbols kept to itself; it stays for the life of
  // the process, since what it hands out may be called at any time after.
  explicit LateLibrary(const char* soname);
  LateLibrary(const LateLibrary&) = delete;
  LateLibrary& operator=(const LateLibrary&) = delete;

  // Sets slot to the function named symbol: the program's own (one that links
  // or interposes on the library) first, as a direct link would have it, then
  // the library's; nullptr when neither has it, recorded in error().
  template <typename F>
  void find(F& slot, const char* symbol) {
    slot = reinterpret_cast<F>(address(symbol));
  }

  // Why the library or one of the functions asked for is missing (the first
  // such reason); empty when everything was there.
  const std::string& error() const { return error_; }

 private:
  void* address(const char* symbol);

  void* handle_ = nullptr;
  std::string soname_;
  std::string error_;
};

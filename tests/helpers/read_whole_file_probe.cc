// Runs read_whole_file on one path, for tests that inject system-call
// failures from outside (strace): prints "1" or "0" for the result and a
// newline on standard output, then the bytes that were read.

#include <cstdio>
#include <string>

#include "imagelib/image/image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PATH\n", argv[0]);
    return 2;
  }
  std::string bytes;
  const bool whole = read_whole_file(argv[1], bytes);
  std::printf("%d\n", whole ? 1 : 0);
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return 0;
}

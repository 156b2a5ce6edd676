// Prints its argument as lower-case hex text with the installed system helpers.

#include <imagelib/sys/hex.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[]) {
  if (argc != 2) return 2;
  const auto* bytes = reinterpret_cast<const unsigned char*>(argv[1]);
  printf("%s\n", lower_hex(bytes, strlen(argv[1])).c_str());
  return 0;
}

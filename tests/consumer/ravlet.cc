// Looks for a ravlet with the installed security-key area: prints 1 when one
// was opened, -1 when none is on the bus.

#include <imagelib/ravlet/ravlet.h>

#include <cstdio>

int main() {
  Ravlet ravlet;
  printf("%d\n", ravlet.open());
  return 0;
}

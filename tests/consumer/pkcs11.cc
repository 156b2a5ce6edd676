// Opens a key on a module that is not there with the installed PKCS#11 area
// alone: prints the refusal's kind, "module".

#include <imagelib/pkcs11/pkcs11.h>

#include <cstdio>

int main() {
  pkcs11::Provider provider;
  pkcs11::Failure why;
  const auto signer =
      provider.open_signer("pkcs11:token=none?module-path=/nonexistent/module.so", &why);
  printf("%s\n", !signer && why.reason == pkcs11::Refusal::kModule ? "module" : "?");
  return 0;
}

// A PKCS#11 module of the tests' own: it hands every call on to SoftHSM and
// fails on demand, so that each way a token can let the signer down is seen.
// Driven by the environment, read at every call:
//   FAULTY_P11_TARGET  the module to wrap (default: SoftHSM's)
//   FAULTY_P11_FAULT   sign-error    C_Sign answers CKR_DEVICE_ERROR
//                      flip-bit      C_Sign's signature has one bit flipped
//                      short-sig     C_Sign's signature lacks its last byte
//                      overlong      C_Sign claims more bytes than the buffer holds
//                      strip-zeros   C_Sign's signature loses its leading zero bytes
//                      removed-after=N  after N signatures, CKR_DEVICE_REMOVED
//                      pin-locked    a user login answers CKR_PIN_LOCKED
//                      no-sha256-rsa CKM_SHA256_RSA_PKCS is not offered
//   FAULTY_P11_LOG     a file that gets one line per login and signature

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

CK_FUNCTION_LIST real;
CK_FUNCTION_LIST wrapped;
unsigned long signatures = 0;

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

bool fault(const char* name) { return env("FAULTY_P11_FAULT") == name; }

// The count after which the token is gone, or -1.
long removed_after() {
  const std::string f = env("FAULTY_P11_FAULT");
  const std::string prefix = "removed-after=";
  return f.rfind(prefix, 0) == 0 ? std::stol(f.substr(prefix.size())) : -1;
}

bool removed() {
  const long after = removed_after();
  return after >= 0 && signatures >= static_cast<unsigned long>(after);
}

void log_line(const std::string& line) {
  const std::string path = env("FAULTY_P11_LOG");
  if (path.empty()) return;
  if (FILE* f = fopen(path.c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

CK_RV initialize(CK_VOID_PTR args) {
  signatures = 0;
  return real.C_Initialize(args);
}

CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG len) {
  log_line(user == CKU_CONTEXT_SPECIFIC ? "C_Login context" : "C_Login user");
  if (user == CKU_USER && fault("pin-locked")) return CKR_PIN_LOCKED;
  return real.C_Login(s, user, pin, len);
}

CK_RV sign_init(CK_SESSION_HANDLE s, CK_MECHANISM_PTR mech, CK_OBJECT_HANDLE key) {
  if (removed()) return CKR_DEVICE_REMOVED;
  if (mech && mech->mechanism == CKM_SHA256_RSA_PKCS && fault("no-sha256-rsa")) {
    return CKR_MECHANISM_INVALID;
  }
  char line[64];
  snprintf(line, sizeof line, "C_SignInit 0x%lx", mech ? mech->mechanism : 0UL);
  log_line(line);
  return real.C_SignInit(s, mech, key);
}

CK_RV sign(CK_SESSION_HANDLE s, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig,
           CK_ULONG_PTR sig_len) {
  if (removed()) return CKR_DEVICE_REMOVED;
  const CK_RV rv = real.C_Sign(s, data, len, sig, sig_len);
  // A failing C_Sign ends the operation: the real one is ended too.
  if (fault("sign-error")) return CKR_DEVICE_ERROR;
  if (rv != CKR_OK || sig == nullptr) return rv;
  ++signatures;
  log_line("C_Sign");
  if (fault("flip-bit") && *sig_len > 0) sig[*sig_len / 2] ^= 0x10;
  if (fault("short-sig") && *sig_len > 0) --*sig_len;
  if (fault("overlong")) *sig_len += 100;
  if (fault("strip-zeros")) {
    CK_ULONG zeros = 0;
    while (zeros < *sig_len && sig[zeros] == 0) ++zeros;
    memmove(sig, sig + zeros, *sig_len - zeros);
    *sig_len -= zeros;
  }
  return rv;
}

CK_RV mechanism_list(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  if (!fault("no-sha256-rsa")) return real.C_GetMechanismList(slot, list, count);
  CK_ULONG n = 0;
  CK_RV rv = real.C_GetMechanismList(slot, nullptr, &n);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM_TYPE all[1024];
  n = n > 1024 ? 1024 : n;
  rv = real.C_GetMechanismList(slot, all, &n);
  if (rv != CKR_OK) return rv;
  CK_ULONG kept = 0;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (all[i] != CKM_SHA256_RSA_PKCS) all[kept++] = all[i];
  }
  if (list == nullptr) {
    *count = kept;
    return CKR_OK;
  }
  if (*count < kept) {
    *count = kept;
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(list, all, kept * sizeof all[0]);
  *count = kept;
  return CKR_OK;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(
    CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  if (wrapped.C_GetFunctionList == nullptr) {
    std::string target = env("FAULTY_P11_TARGET");
    if (target.empty()) target = "/usr/lib/softhsm/libsofthsm2.so";
    void* lib = dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto get =
        lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST_PTR inner = nullptr;
    if (get == nullptr || get(&inner) != CKR_OK || inner == nullptr) return CKR_GENERAL_ERROR;
    real = *inner;
    wrapped = real;
    wrapped.C_GetFunctionList = C_GetFunctionList;
    wrapped.C_Initialize = initialize;
    wrapped.C_Login = login;
    wrapped.C_SignInit = sign_init;
    wrapped.C_Sign = sign;
    wrapped.C_GetMechanismList = mechanism_list;
  }
  *list = &wrapped;
  return CKR_OK;
}

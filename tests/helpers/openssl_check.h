#pragma once

// Signatures checked by the openssl command: PKCS#1 v1.5 as they come, ECDSA
// r || s turned into DER by Python's cryptography first.

#include <cstdlib>
#include <string>

#include "tests/support/test_util.h"

namespace test {

// r || s (32 bytes each, big-endian) as the DER openssl reads.
inline Bytes der_of_raw(const Bytes& raw, const TempDir& dir) {
  write_file(dir.file("raw.sig"), raw);
  run_capture(
      "python3 -c 'import sys; from cryptography.hazmat.primitives.asymmetric.utils import "
      "encode_dss_signature as e; b = open(sys.argv[1], \"rb\").read(); "
      "open(sys.argv[2], \"wb\").write(e(int.from_bytes(b[:32], \"big\"), "
      "int.from_bytes(b[32:], \"big\")))' " +
      dir.file("raw.sig") + " " + dir.file("der.sig"));
  return read_file(dir.file("der.sig"));
}

// True when `openssl dgst -sha256 -verify` accepts sig (DER for ECDSA) over msg by pub.
inline bool openssl_verifies(const std::string& pub, const Bytes& msg, const Bytes& sig,
                             const TempDir& dir) {
  write_file(dir.file("msg"), msg);
  write_file(dir.file("sig"), sig);
  const std::string cmd = "openssl dgst -sha256 -verify " + pub + " -signature " + dir.file("sig") +
                          " " + dir.file("msg") + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace test

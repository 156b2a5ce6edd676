#pragma once

// A SoftHSM2 of a test's (or a benchmark's) own: its configuration and token
// directory in a private temporary directory, SOFTHSM2_CONF pointing to it
// for this process and the programs it starts, and tokens and keys made by
// softhsm2-util, pkcs11-tool and openssl. Needs no test framework.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace softhsm {

inline constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kPin[] = "246810";
inline constexpr char kSoPin[] = "13579111";

class Sandbox {
 public:
  Sandbox() {
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/softhsm.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    std::filesystem::create_directory(dir_ + "/tokens");
    std::ofstream(conf()) << "directories.tokendir = " << dir_ << "/tokens\n"
                          << "objectstore.backend = file\nlog.level = ERROR\n"
                          << "slots.removable = false\n";
    setenv("SOFTHSM2_CONF", conf().c_str(), 1);
  }
  ~Sandbox() {
    if (dir_.empty()) return;
    unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  std::string conf() const { return file("softhsm2.conf"); }

  // A shell command with its output thrown away; true when it exits with 0.
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  bool init_token(const std::string& label) const {
    return run(std::string("softhsm2-util --init-token --free --label ") + label + " --so-pin " +
               kSoPin + " --pin " + kPin);
  }

  // Imports a private key from a PEM file (any form openssl reads), with its
  // public key unless with_public is false.
  bool import_key(const std::string& token, const std::string& pem, const std::string& label,
                  const std::string& id_hex, bool with_public = true) const {
    const std::string p8 = file(label + "_" + id_hex + ".p8");
    return run("openssl pkcs8 -topk8 -nocrypt -in " + pem + " -out " + p8) &&
           run("softhsm2-util --import " + p8 + " --token " + token + " --label " + label +
               " --id " + id_hex + " --pin " + kPin + (with_public ? "" : " --no-public-key"));
  }

  // Generates a key pair on the token: type as pkcs11-tool takes it
  // ("rsa:2048", "EC:prime256v1"), extra pkcs11-tool options.
  bool generate(const std::string& token, const std::string& type, const std::string& label,
                const std::string& id_hex, const std::string& extra = "") const {
    return run(tool(token) + " --login --pin " + kPin + " --keypairgen --key-type " + type +
               " --label " + label + " --id " + id_hex + " " + extra);
  }

  // A self-signed certificate of a PEM key, stored on the token.
  bool store_certificate(const std::string& token, const std::string& pem, const std::string& label,
                         const std::string& id_hex) const {
    const std::string der = file(label + "_" + id_hex + ".crt");
    return run("openssl req -new -x509 -key " + pem + " -subj /CN=" + label +
               " -days 30 -outform DER -out " + der) &&
           run(tool(token) + " --login --pin " + kPin + " --write-object " + der +
               " --type cert --label " + label + " --id " + id_hex);
  }

  // The public key with the id on the token, written to pem.
  bool export_public(const std::string& token, const std::string& id_hex,
                     const std::string& pem) const {
    const std::string der = pem + ".der";
    return run(tool(token) + " --read-object --type pubkey --id " + id_hex + " -o " + der) &&
           run("openssl pkey -pubin -inform DER -in " + der + " -out " + pem);
  }

 private:
  static std::string tool(const std::string& token) {
    return std::string("pkcs11-tool --module ") + kModule + " --token-label " + token;
  }

  std::string dir_;
};

// The URI of a key: its token and label, the module, and the rest of the
// query (the PIN by default).
inline std::string uri(const std::string& token, const std::string& object,
                       const std::string& query = std::string("pin-value=") + kPin,
                       const std::string& module = kModule) {
  std::string u = "pkcs11:token=" + token;
  if (!object.empty()) u += ";object=" + object;
  u += "?module-path=" + module;
  if (!query.empty()) u += "&" + query;
  return u;
}

}  // namespace softhsm

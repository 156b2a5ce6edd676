#pragma once

// The ravlet, a USB security key that holds an RSA signing key: finding it on
// the bus, taking it over from the kernel, and exchanging frames (U2F-HID
// reports when a kernel driver held it, one bulk transfer otherwise) and APDUs
// with it; and the conversations built on that (signing, storing a key, the
// registration digest). Every transport failure is the result -1.

#include <libusb.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <string>

class Ravlet {
 public:
  // Initialises the libusb context; no device is open yet.
  Ravlet();
  // Releases an open device (interface, kernel driver back) and ends the context.
  ~Ravlet();
  Ravlet(const Ravlet&) = delete;
  Ravlet& operator=(const Ravlet&) = delete;

  // Opens the first ravlet by its ids and claims interface 0: 1, or -1.
  int open();
  // Whether a device with a ravlet's ids is on the bus; none is opened.
  bool present();

  // Finishes the SHA-256 digest in md, then tries every ravlet on the bus
  // until one that holds key signs its PKCS#1 v1.5 block: 1 with 256 bytes in
  // sig and *sig_len = 256, else -1.
  int sign(EVP_MD_CTX* md, uint8_t* sig, uint32_t* sig_len, const EVP_PKEY* key);
  // The same for a finished SHA-256 digest.
  int sign_digest(const uint8_t digest[32], uint8_t* sig, uint32_t* sig_len, const EVP_PKEY* key);
  // The signing conversation with the open device: 1, 0 refused, -1 transport.
  int sign_on_device(const uint8_t block[256], uint8_t* sig, uint32_t* sig_len,
                     const EVP_PKEY* key);
  // Writes the private parts of an RSA key into the ravlet: 0, 1 refused, -1 transport/lock.
  int store_key(const EVP_PKEY* rsa);
  // Sends key part `index`, whose minimal big-endian form must be len bytes
  // long: 0, 1 refused, -1 for another length or a transport failure.
  int write_key_part(int index, const BIGNUM* value, int len);
  // SHA-256 of the answer to a fixed registration request: 0, 1 refused, -1 transport.
  int register_digest(uint8_t out[32]);

 private:
  // Detaches an active kernel driver from interface 0 of dev_handle_, setting
  // detached_: 0, or the libusb error.
  int detach_driver();
  // Gives the detached kernel driver back (clearing detached_), closes the
  // handle and clears dev_handle_.
  void close_device();
  // The release sequence: interface 0 given up, the kernel driver given back
  // when it was detached, the handle closed. Nothing when no device is open.
  // Only the destructor's release is reported (report, with verbose); the
  // walk hands its devices back without a line.
  void release(bool report);
  // Opens and claims every ravlet on the bus in turn, runs visit on it and
  // releases it; stops early when visit returns true. True when one did.
  bool for_each_ravlet(const std::function<bool()>& visit);

  libusb_context* ctx_ = nullptr;
  libusb_device_handle* dev_handle_ = nullptr;
  bool detached_ = false;  // a kernel driver was detached: give it back; also selects HID mode
};

// One request frame out, one response frame in; resp_len: capacity in, payload length out.
int ravlet_exchange(libusb_device_handle* handle, bool hid, const uint8_t* req, int req_len,
                    uint8_t* resp, uint32_t* resp_len);
// An APDU in a message frame with this process's channel id.
int ravlet_apdu(libusb_device_handle* handle, bool hid, const uint8_t* apdu, unsigned apdu_len,
                uint8_t* resp, uint32_t* resp_len);
// With verbose: "label: " and the bytes in hex, ':' after the channel id, '|' after the command.
void dump_hex(const char* label, const uint8_t* data, int len);
// Whether the ravlet can hold an RSA private key: it takes only a modulus of
// 256 bytes, primes and CRT values of 128 bytes each and a public exponent
// of one byte (such as 3, not the usual 65537).
enum class Storable { kYes, kNoPrivateKey, kExponent, kSize };
Storable ravlet_storable(const EVP_PKEY* rsa);

// HOME (or the password database's home) + "/.tmp/" + 64 hex digits of id + ".token".
std::string token_path(const uint8_t id[32]);

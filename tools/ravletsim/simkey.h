#pragma once

// The simulated ravlet's firmware: U2F-HID reports or bulk frames in, answers
// out, the applet behind them (select, info, PIN, sign, key parts, register),
// and a readable log of every command received. Pure logic: no USB and no
// threads; the testbed (testbed.h) feeds it what the host sends. It uses
// OpenSSL directly, so that a fault in the host's crypto cannot hide here.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagelib/crypto/ossl.h"

namespace ravletsim {

using Bytes = std::vector<uint8_t>;

// Ways to answer wrongly on purpose.
enum class Misbehaviour {
  kNone,
  kWrongChannel,         // the answer carries another channel id
  kWrongCommand,         // the answer carries another command byte
  kOversizeLength,       // the answer declares a payload of 2042 bytes
  kSequenceGap,          // HID: continuation reports numbered from 1
  kForeignContinuation,  // HID: continuation reports from another channel
  kShortReport,          // HID: the answer's first report is 32 bytes long
  kShortFrame,           // bulk: the frame ends 10 bytes before its payload does
  kShortAnswer,          // the data is cut: info to 100, pin to 8, sign to 128 bytes
  kStatus,               // the status word (or a lock/wink answer) is `sw`
  kWrongSignature,       // sign: 90 00 with the signature's last bit flipped
  kUnplug,               // the key is pulled out when transfer number `transfer` arrives
};

// One misbehaviour, applied to the first answer to `command` ("wink", "lock",
// "select", "info", "pin", "sign", "keypart", "register"); kUnplug counts
// interrupt and bulk transfers (both directions, from 1) instead.
struct Fault {
  Misbehaviour what = Misbehaviour::kNone;
  std::string command;
  uint16_t sw = 0x9000;
  int transfer = 0;
};

struct KeyConfig {
  std::string key_pem;  // RSA-2048 private key (PEM); empty: a fresh key
  std::string pin = "123456";
  bool bulk = false;  // unbound 1050:0200 (bulk frames), else 1050:0211 held by usbhid
  int touches = 0;    // 69 85 answers before each signature
  uint8_t format = 3;
  std::string serial;  // names the token id; the testbed numbers keys without one
  std::vector<Fault> faults;
};

class SimKey {
 public:
  // Nullptr with a message in error when the key file cannot be used.
  static std::unique_ptr<SimKey> create(const KeyConfig& config, std::string& error);
  SimKey(const SimKey&) = delete;
  SimKey& operator=(const SimKey&) = delete;

  // Host to device: one 64-byte report (HID) or one whole frame (bulk).
  void receive(const uint8_t* data, size_t len);
  // Device to host, in order: reports or frames waiting for IN transfers.
  bool has_output() const { return !outbox_.empty(); }
  Bytes take_output();

  // The log: one line per command received ("wink", "lock 100", "select 9000",
  // "info 9000", "pin 63c2", "sign 6985", "keypart 3 9000", "register 9000"),
  // and the USB events the testbed notes ("detach", "claim", "release", "attach").
  void note(const std::string& event) { log_.push_back(event); }
  const std::vector<std::string>& log() const { return log_; }
  void clear_log() { log_.clear(); }

  // A token the key accepts from now on, as a correct PIN would issue it.
  std::array<uint8_t, 16> issue_token();
  const std::array<uint8_t, 32>& token_id() const { return token_id_; }
  // The whole payload of the last answer to register (data and status word).
  const Bytes& register_answer() const { return register_answer_; }
  // The modulus of the key that signs now, 256 bytes big-endian.
  Bytes modulus() const;
  const KeyConfig& config() const { return config_; }
  // The transfer number at which the key is pulled out; 0 for never.
  int unplug_at() const;

 private:
  explicit SimKey(const KeyConfig& config) : config_(config) {}
  bool init(std::string& error);

  struct Frame {
    uint32_t cid = 0;
    uint8_t cmd = 0;
    Bytes payload;
  };
  void handle_frame(const Frame& request);
  Bytes handle_apdu(const Bytes& apdu, std::string& name);
  Bytes info();
  Bytes pin(const uint8_t* data, size_t len);
  Bytes sign(const uint8_t* data, size_t len);
  Bytes key_part(uint8_t index, const uint8_t* data, size_t len);
  Bytes reg(const uint8_t* data, size_t len);
  std::optional<Fault> take_fault(const std::string& command);
  void send(Frame answer, const std::optional<Fault>& fault);
  void send_error(uint32_t cid, uint8_t code);

  KeyConfig config_;
  ossl::Pkey rsa_;
  ossl::Pkey ec_;
  std::array<uint8_t, 32> token_id_{};
  std::vector<std::array<uint8_t, 16>> tokens_;
  std::array<Bytes, 7> parts_;
  Bytes register_answer_;
  bool selected_ = false;
  int pin_tries_ = 3;
  int touches_left_ = 0;
  std::optional<uint32_t> lock_cid_;

  // HID request being assembled from its reports.
  std::optional<Frame> assembling_;
  size_t expected_ = 0;
  uint8_t next_seq_ = 0;

  std::deque<Bytes> outbox_;
  std::vector<std::string> log_;
};

}  // namespace ravletsim

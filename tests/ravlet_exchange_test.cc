// The ravlet transport on a scripted bus: opening and releasing a device,
// the frame exchange in HID and bulk mode with every refusal and transfer
// fault, the APDU wrapper and the control commands.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "imagelib/ravlet/ravlet.h"
#include "imagelib/ravlet/ravlet_io.h"
#include "tests/ravlet_fake_usb.h"
#include "tests/ravlet_scenario.h"
#include "tests/support/test_util.h"

namespace {

using fake::Bytes;
using ravlet_test::story;
using test::counting;
using test::hex_of;

// The tests expect the process id as the channel id in frames that ravlet_apdu, wink and lock
// build, and the exchange refuses answers carrying a different one.
const uint32_t kPid = static_cast<uint32_t>(getpid());

// Builds the expected wire frame by hand: channel id low byte first, command, payload length high
// byte first, payload. A 279-byte payload (0x0117) gives length bytes 01 17 and a frame of 286
// bytes. The length field holds 16 bits, so a payload must stay below 65536 bytes.
Bytes frame(uint8_t command, const Bytes& payload, uint32_t channel = kPid) {
  Bytes f = {static_cast<uint8_t>(channel),
             static_cast<uint8_t>(channel >> 8),
             static_cast<uint8_t>(channel >> 16),
             static_cast<uint8_t>(channel >> 24),
             command,
             static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Defaults describe a key in HID mode with a kernel driver bound to it. Tests pass product 0x0200
// for a bulk key, and a non-zero detach_rc or claim_rc makes that step fail. A negative
// kernel_active stands for a driver query that returns an error.
fake::Device key(uint16_t product = 0x0211, int kernel_active = 1, int detach_rc = 0,
                 int claim_rc = 0, uint16_t vendor = 0x1050) {
  fake::Device d;
  d.vendor = vendor;
  d.product = product;
  d.kernel_active = kernel_active;
  d.detach_rc = detach_rc;
  d.claim_rc = claim_rc;
  return d;
}

class RavletExchange : public testing::Test {
 protected:
  // The table tests call this again for each row, so that transfer counts, queued answers and
  // injected faults from one row don't leak into the next. Anything set on the bus or device must
  // therefore come after the call.
  void SetUp() override {
    fake::reset();
    fake::bus().devices.resize(1);
  }
  fake::Device& device() { return fake::bus().devices[0]; }
  // The fake's handles are fixed addresses that map back to a device index, so the exchange can be
  // tested without opening the device first.
  libusb_device_handle* handle() { return fake::handle_ptr(0); }

  // One exchange of a message frame with `payload`: the result and what came back.
  int exchange(bool hid, const Bytes& payload, Bytes* got, uint32_t capacity = 2048) {
    const Bytes req = frame(0x83, payload);
    Bytes resp(capacity);
    // In and out parameter: it carries the buffer's capacity into the call and the payload length
    // back out. On failure *got is left as it was.
    uint32_t resp_len = capacity;
    const int rc = ravlet_exchange(handle(), hid, req.data(), static_cast<int>(req.size()),
                                   resp.data(), &resp_len);
    if (rc == 0) *got = Bytes(resp.begin(), resp.begin() + resp_len);
    return rc;
  }
};

// The first report carries 64 frame bytes and later ones 59, since they repeat the 4 channel bytes
// and add a sequence byte. After four reports 64 + 3 * 59 = 241 bytes have moved, leaving 45 of
// the request's 286 and 24 of the response's 265 for the fifth.
TEST_F(RavletExchange, HidSplitsTheRequestAndJoinsTheResponse) {
  const Bytes answer = counting(0x20, 258);
  device().answers.push_back(answer);
  Bytes got;
  ASSERT_EQ(exchange(true, counting(1, 279), &got), 0);
  EXPECT_EQ(got, answer);
  ASSERT_EQ(device().requests.size(), 1u);
  // The fake rebuilt this frame from the reports using the length in the first one, so equality
  // shows that order, split points and length agree, with the padding left out.
  EXPECT_EQ(device().requests[0], frame(0x83, counting(1, 279)));
  // 286 bytes out: five reports; 265 bytes in: five reports.
  EXPECT_EQ(device().out_transfers.size(), 5u);
  // The last report holds 5 header bytes and 45 frame bytes, yet must still go out padded to 64.
  for (const Bytes& r : device().out_transfers) EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(device().interrupt_transfers, 10);
  EXPECT_EQ(device().bulk_transfers, 0);
}

TEST_F(RavletExchange, BulkSendsAndReceivesWholeFrames) {
  const Bytes answer = counting(0x20, 258);
  device().answers.push_back(answer);
  Bytes got;
  ASSERT_EQ(exchange(false, counting(1, 279), &got), 0);
  EXPECT_EQ(got, answer);
  ASSERT_EQ(device().out_transfers.size(), 1u);
  EXPECT_EQ(device().out_transfers[0], frame(0x83, counting(1, 279)));
  EXPECT_EQ(device().bulk_transfers, 2);
  EXPECT_EQ(device().interrupt_transfers, 0);
}

// What the device sends back, as raw transfers, and what the exchange makes of it.
TEST_F(RavletExchange, HidResponsesRefused) {
  // A frame of 307 bytes, which makes six reports: 64 + 4 * 59 = 300, and 7 bytes in the last.
  // Tampered copies of it show at which report the exchange gives up.
  const Bytes ok = frame(0x83, counting(0, 300));
  auto reports = [](const Bytes& f) { return fake::reports_of(f); };
  // Changes one byte of one report, both counted from 0. In a continuation report bytes 0 to 3 are
  // the channel and byte 4 the sequence number, which starts at 0 in report 1. So with(2, 4, 0)
  // repeats 0 where 1 is due.
  auto with = [&](size_t report, size_t byte, uint8_t value) {
    std::vector<Bytes> r = reports(ok);
    r[report][byte] = value;
    return r;
  };
  // A bare header whose length field claims more than follows. 2042 is one above the 2041 payload
  // bytes that fit a 2048-byte frame, and must be refused from the first report without reading
  // on.
  Bytes too_long = frame(0x83, {});
  too_long[5] = 0x07;
  too_long[6] = 0xFA;  // 2042
  Bytes huge = frame(0x83, {});
  huge[5] = huge[6] = 0xFF;
  // The read counts pin down when a check happens. A wrong channel stops at the first
  // continuation, even when all reports agree with each other, while a wrong command or too small
  // a buffer is refused after the full frame: 2001 + 7 bytes take 34 reports.
  const struct {
    const char* what;
    std::vector<Bytes> in;
    size_t reads;  // IN transfers made before the refusal
  } cases[] = {
      {"payload length 2042", reports(too_long), 1},
      {"payload length 65535", reports(huge), 1},
      {"continuation from another channel", with(2, 1, 0x55), 3},
      {"continuation out of sequence", with(1, 4, 1), 2},
      {"sequence repeated", with(2, 4, 0), 3},
      {"response on another channel", reports(frame(0x83, counting(0, 300), kPid + 1)), 2},
      {"one report on another channel", reports(frame(0x83, counting(0, 10), kPid + 1)), 1},
      {"response to another command", reports(frame(0x84, counting(0, 300))), 6},
      {"short report", {Bytes(ok.begin(), ok.begin() + 63)}, 1},
      {"payload above the capacity", reports(frame(0x83, counting(0, 2001))), 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Keeps the fake from queueing its own answer, so once raw_in is used up a further read fails
    // and shows up in the count.
    device().answer_requests = false;
    for (const Bytes& r : c.in) device().raw_in.push_back(r);
    Bytes got;
    EXPECT_EQ(exchange(true, {1, 2, 3}, &got, 2000), -1);
    // The 10-byte request fits one report, so one transfer is taken off to leave the reads.
    EXPECT_EQ(device().interrupt_transfers - 1, static_cast<int>(c.reads));
  }
}

TEST_F(RavletExchange, BulkResponsesRefused) {
  // 27 bytes in all. The cut and extended variants keep its length field of 20, so the number of
  // bytes received has to match header plus payload exactly.
  const Bytes ok = frame(0x83, counting(0, 20));
  const struct {
    const char* what;
    Bytes in;
  } cases[] = {
      {"nothing", {}},
      {"three bytes", Bytes(ok.begin(), ok.begin() + 3)},
      {"header only", Bytes(ok.begin(), ok.begin() + 7)},
      {"payload cut short", Bytes(ok.begin(), ok.end() - 1)},
      {"bytes after the payload",
       [&] {
         Bytes b = ok;
         b.push_back(0);
         return b;
       }()},
      {"another channel", frame(0x83, counting(0, 20), kPid ^ 0x100)},
      {"another command", frame(0x88, counting(0, 20))},
      {"above the capacity", frame(0x83, counting(0, 11))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    device().answer_requests = false;
    device().raw_in.push_back(c.in);
    Bytes got;
    EXPECT_EQ(exchange(false, {1, 2, 3}, &got, 10), -1);
  }
  // The same frame whole and within the capacity is taken.
  SetUp();
  device().answer_requests = false;
  device().raw_in.push_back(ok);
  Bytes got;
  // The capacity equals the payload length here, so the limit is inclusive.
  EXPECT_EQ(exchange(false, {1, 2, 3}, &got, 20), 0);
  EXPECT_EQ(got, counting(0, 20));
}

// A failing or short transfer at every step ends the exchange with -1, and
// nothing is read after a failed send.
TEST_F(RavletExchange, TransferFaultsAtEveryStep) {
  // Both directions take three reports in HID mode: 150 bytes go out as 64 + 59 + 27 and 147 come
  // back as 64 + 59 + 24. Transfers 0 to 2 are thus sends and 3 to 5 reads; in bulk mode 0 is the
  // send and 1 the read.
  const struct {
    bool hid;
    int transfer;  // 0-based: HID sends 3 reports (150-byte frame), reads 3
    bool short_transfer;
    int transfers_made;
  } cases[] = {
      {true, 0, false, 1}, {true, 1, false, 2},  {true, 2, false, 3},  {true, 3, false, 4},
      {true, 5, false, 6}, {true, 0, true, 1},   {true, 2, true, 3},   {true, 3, true, 4},
      {true, 4, true, 5},  {false, 0, false, 1}, {false, 1, false, 2}, {false, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.hid ? "HID" : "bulk") + " transfer " + std::to_string(c.transfer) +
                 (c.short_transfer ? " short" : " fails"));
    SetUp();
    device().answers.push_back(counting(0, 140));
    (c.short_transfer ? fake::bus().short_at : fake::bus().fail_at) = c.transfer;
    Bytes got;
    EXPECT_EQ(exchange(c.hid, counting(0, 143), &got), -1);
    EXPECT_EQ(fake::bus().transfers, c.transfers_made);
  }
}

// The lengths sit around the limits: 6 is one less than the 7-byte header, 2049 one more than the
// largest frame. The final count shows that these calls are turned down before the bus is touched.
TEST_F(RavletExchange, OnlyWholeFramesGoOut) {
  const Bytes req = frame(0x83, {1});
  uint8_t resp[16];
  uint32_t resp_len = sizeof resp;
  EXPECT_EQ(ravlet_exchange(handle(), true, req.data(), 6, resp, &resp_len), -1);
  EXPECT_EQ(ravlet_exchange(handle(), true, req.data(), 0, resp, &resp_len), -1);
  EXPECT_EQ(ravlet_exchange(handle(), true, req.data(), -1, resp, &resp_len), -1);
  EXPECT_EQ(ravlet_exchange(nullptr, true, req.data(), 8, resp, &resp_len), -1);
  EXPECT_EQ(ravlet_exchange(handle(), true, req.data(), 8, resp, nullptr), -1);
  const Bytes big(2049, 0);
  EXPECT_EQ(ravlet_exchange(handle(), false, big.data(), 2049, resp, &resp_len), -1);
  EXPECT_EQ(fake::bus().transfers, 0);
}

TEST_F(RavletExchange, ApduGoesOutInAMessageFrameOfThisProcess) {
  device().answers.push_back({0xAB, 0x90, 0x00});
  const Bytes apdu = counting(0, 11);
  uint8_t resp[2048];
  uint32_t resp_len = sizeof resp;
  ASSERT_EQ(ravlet_apdu(handle(), true, apdu.data(), 11, resp, &resp_len), 0);
  // The two status bytes are part of the payload and stay at the end of the response.
  EXPECT_EQ(hex_of(resp, resp_len), "ab9000");
  ASSERT_EQ(device().requests.size(), 1u);
  EXPECT_EQ(device().requests[0], frame(0x83, apdu));
}

// 2041 APDU bytes plus the 7-byte header fill a 2048-byte frame exactly; one more byte is refused.
TEST_F(RavletExchange, ApduSizesAtTheFrameLimit) {
  const Bytes largest = counting(0, 2041);
  device().answers.push_back({0x90, 0x00});
  uint8_t resp[2048];
  uint32_t resp_len = sizeof resp;
  EXPECT_EQ(ravlet_apdu(handle(), false, largest.data(), 2041, resp, &resp_len), 0);
  EXPECT_EQ(device().requests.at(0).size(), 2048u);

  const Bytes too_big = counting(0, 2042);
  // The first call left 2 here, so the capacity has to be set again before the buffer is reused.
  resp_len = sizeof resp;
  EXPECT_EQ(ravlet_apdu(handle(), false, too_big.data(), 2042, resp, &resp_len), -1);
  EXPECT_EQ(resp_len, 0u);
  EXPECT_EQ(device().requests.size(), 1u);  // nothing more sent
}

TEST_F(RavletExchange, FailedApduLeavesNoResponse) {
  // The 18-byte request fits one report, transfer 0, so this fails the first read. The length must
  // then drop from 2048 to 0, so that a caller can't take the buffer's old contents for a
  // response.
  fake::bus().fail_at = 1;
  const Bytes apdu = counting(0, 11);
  uint8_t resp[2048];
  uint32_t resp_len = sizeof resp;
  EXPECT_EQ(ravlet_apdu(handle(), true, apdu.data(), 11, resp, &resp_len), -1);
  EXPECT_EQ(resp_len, 0u);
}

// Wink must also read its answer: the fake queues one, and if it were left there, the following
// lock would receive a frame with command 0x88 and fail. The last lock uses bulk mode and must
// produce the same framing.
TEST_F(RavletExchange, WinkAndLockFrames) {
  ravlet::wink(handle(), true);
  EXPECT_EQ(ravlet::lock(handle(), true, 100), 0);
  EXPECT_EQ(ravlet::lock(handle(), false, 0), 0);
  ASSERT_EQ(device().requests.size(), 3u);
  EXPECT_EQ(device().requests[0], frame(0x88, {}));
  EXPECT_EQ(device().requests[1], frame(0x84, {100}));
  EXPECT_EQ(device().requests[2], frame(0x84, {0}));
  EXPECT_EQ(device().requests[0].size(), 7u);
  EXPECT_EQ(device().requests[1].size(), 8u);
}

// Success needs an empty payload or a single zero byte; a second byte spoils it even when it is
// zero. The last two rows fail the send and then the read.
TEST_F(RavletExchange, LockTakenOnlyOnAnEmptyOrZeroAnswer) {
  const struct {
    Bytes answer;
    int fail_at;
    int result;
  } cases[] = {
      {{}, -1, 0},
      {{0}, -1, 0},
      {{1}, -1, -1},
      {{0, 0}, -1, -1},
      {counting(0, 11), -1, -1},  // above the capacity of 10
      {{}, 0, -1},
      {{}, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex_of(c.answer) + " fail at " + std::to_string(c.fail_at));
    SetUp();
    device().lock_answer = c.answer;
    fake::bus().fail_at = c.fail_at;
    EXPECT_EQ(ravlet::lock(handle(), true, 100), c.result);
  }
}

TEST_F(RavletExchange, WinkFailureIsIgnored) {
  fake::bus().fail_at = 0;
  ravlet::wink(handle(), true);
  // A failed send ends the wink: no read follows and there is no second try.
  EXPECT_EQ(fake::bus().transfers, 1);
}

// The device operations of open() and of the destructor.
TEST(RavletOpen, TakesTheDeviceAndGivesItBack) {
  // Each story is the exact order of device operations. A driver that was detached is attached
  // again, after the release or directly after a failed claim; if the detach itself failed or no
  // driver was bound, there is no attach. Product 0x0211 wins over 0x0200 even when listed second.
  const struct {
    const char* what;
    std::vector<fake::Device> devices;
    int result;
    std::string story;
  } cases[] = {
      {"bound HID key", {key()}, 1, "open#0 detach#0 claim#0 release#0 attach#0 close#0"},
      {"unbound bulk key", {key(0x0200, 0)}, 1, "open#0 claim#0 release#0 close#0"},
      {"HID key preferred",
       {key(0x0200, 0), key()},
       1,
       "open#1 detach#1 claim#1 release#1 attach#1 close#1"},
      {"no key", {key(0x0211, 1, 0, 0, 0x1051)}, -1, ""},
      {"detach fails", {key(0x0211, 1, LIBUSB_ERROR_ACCESS)}, -1, "open#0 detach#0 close#0"},
      {"claim fails",
       {key(0x0211, 1, 0, LIBUSB_ERROR_BUSY)},
       -1,
       "open#0 detach#0 claim#0 attach#0 close#0"},
      {"claim fails, unbound",
       {key(0x0200, 0, 0, LIBUSB_ERROR_BUSY)},
       -1,
       "open#0 claim#0 close#0"},
      {"driver query fails: detached anyway",
       {key(0x0211, LIBUSB_ERROR_NOT_SUPPORTED)},
       1,
       "open#0 detach#0 claim#0 release#0 attach#0 close#0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::bus().devices = c.devices;
    {
      Ravlet r;
      EXPECT_EQ(r.open(), c.result);
      // On an open object this returns 1 without touching the device. After a failure it runs the
      // whole attempt again.
      EXPECT_EQ(r.open(), c.result == 1 ? 1 : -1);  // a second open changes nothing
    }
    // A failed open leaves nothing behind, so the retry repeats the same operations: "open#0
    // claim#0 close#0" is expected twice, joined by a space. An empty story stays empty.
    const std::string expected_twice =
        c.result == 1 ? c.story : c.story + (c.story.empty() ? "" : " ") + c.story;
    EXPECT_EQ(story(), c.result == 1 ? c.story : expected_twice);
    EXPECT_EQ(fake::bus().open_handles, 0);
  }
}

TEST(RavletOpen, VerboseLineOfAFailedDetach) {
  fake::reset();
  fake::bus().devices = {key(0x0211, 1, LIBUSB_ERROR_ACCESS)};
  testing::internal::CaptureStderr();
  {
    const test::VerboseOn on;
    Ravlet r;
    EXPECT_EQ(r.open(), -1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // -3 is LIBUSB_ERROR_ACCESS, the code scripted for the detach.
  EXPECT_NE(err.find("libusb_detach_kernel_driver() @ device failed: -3\n"), std::string::npos)
      << err;
}

TEST(RavletOpen, VerboseLinesOfOpenAndRelease) {
  fake::reset();
  fake::bus().devices.resize(1);
  testing::internal::CaptureStderr();
  {
    // Declared before the Ravlet and so destroyed after it, which keeps it in place while the
    // destructor prints the release line.
    const test::VerboseOn on;
    Ravlet r;
    EXPECT_EQ(r.open(), 1);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  char handle_line[64];
  // The text %p gives depends on the platform, so the expected line is formatted the same way
  // instead of being written out.
  snprintf(handle_line, sizeof handle_line, "ravlet dev_handle_ %p\n",
           static_cast<void*>(fake::handle_ptr(0)));
  // Searching for the three lines as one string also checks that they follow each other directly
  // in this order.
  EXPECT_NE(err.find(std::string(handle_line) + "ravlet detach : 0\nravlet claim : 0\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ravlet release : 0\n"), std::string::npos) << err;
}

// The verbose lines of the bulk transfers and of failed reports.
TEST_F(RavletExchange, VerboseLinesOfTransfers) {
  // The request is 7 + 3 = 10 bytes. With no answer scripted the fake replies 6F 00, giving 7 + 2
  // = 9 bytes back. Failing transfers report -4, LIBUSB_ERROR_NO_DEVICE, the bus's default fault,
  // and a count of 0.
  const struct {
    const char* what;
    bool hid;
    int fail_at;
    const char* line;
  } cases[] = {
      {"bulk out", false, -1, ">: libusb_bulk_transfer: 0 [10]\n"},
      {"bulk in", false, -1, "<: libusb_bulk_transfer: 0 [9]\n"},
      {"bulk out failing", false, 0, ">: libusb_bulk_transfer: -4 [0]\n"},
      {"bulk in failing", false, 1, "<: libusb_bulk_transfer: -4 [0]\n"},
      {"report out failing", true, 0, "interrupt_transfer OUT fail!(-4)\n"},
      {"report in failing", true, 1, "interrupt_transfer IN fail!(-4)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::bus().fail_at = c.fail_at;
    testing::internal::CaptureStderr();
    {
      const test::VerboseOn on;
      Bytes got;
      // The exchange succeeds although the payload is the status 6F 00, because it judges the
      // framing and not the status.
      EXPECT_EQ(exchange(c.hid, {1, 2, 3}, &got), c.fail_at < 0 ? 0 : -1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

TEST_F(RavletExchange, VerboseTraceOfAnHidExchange) {
  device().answers.push_back({0x90, 0x00});
  const Bytes apdu = {0x00, 0xA4, 0x04, 0x00};
  uint8_t resp[2048];
  uint32_t resp_len = sizeof resp;
  testing::internal::CaptureStderr();
  {
    const test::VerboseOn on;
    ASSERT_EQ(ravlet_apdu(handle(), true, apdu.data(), 4, resp, &resp_len), 0);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  char pid[9];
  // Low byte first, as on the wire: process id 0x1234 prints as 34120000. The shifts bind tighter
  // than the masks, and the array holds eight digits and the terminator.
  snprintf(pid, sizeof pid, "%02x%02x%02x%02x", kPid & 0xFF, kPid >> 8 & 0xFF, kPid >> 16 & 0xFF,
           kPid >> 24);
  const std::string p = pid;
  // Angle brackets mark whole frames, square brackets the 64-byte reports with padding. The
  // 11-byte request leaves 53 zero bytes and the 9-byte response 55, at two digits per byte. The
  // lines are searched for one by one, so their order isn't checked.
  for (const std::string& line : std::vector<std::string>{
           "ravlet_apdu(", "ravlet_exchange(", ">: " + p + ":83|000400a40400\n",
           "]: " + p + ":83|000400a40400" + std::string(2 * 53, '0') + "\n",
           "[: " + p + ":83|00029000" + std::string(2 * 55, '0') + "\n",
           "<: " + p + ":83|00029000\n", "SW12:9000\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
}

}  // namespace

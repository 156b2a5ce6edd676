#pragma once

// The ravlet's control commands and APDU helpers over an open device handle,
// shared by the conversations.

#include <libusb.h>

#include <cstdint>

#include "imagelib/ravlet/ravlet_frames.h"

namespace ravlet {

// This process's channel id: its process id.
uint32_t channel_id();

// Wink; the answer, and a failed exchange, are ignored.
void wink(libusb_device_handle* handle, bool hid);
// Lock with the given value (100 takes the lock, 0 gives it back): 0 when
// the exchange succeeds with an empty payload or one zero byte, else -1.
int lock(libusb_device_handle* handle, bool hid, uint8_t value);

// ravlet_apdu for a built APDU.
int send_apdu(libusb_device_handle* handle, bool hid, const Bytes& apdu, uint8_t* resp,
              uint32_t* resp_len);
// The same for an APDU whose data is a private key part: the verbose dumps
// show its headers only.
int send_secret_apdu(libusb_device_handle* handle, bool hid, const Bytes& apdu, uint8_t* resp,
                     uint32_t* resp_len);

}  // namespace ravlet

// A tiny Cortex-M firmware for the flasher demo: breathes an LED on a GPIO
// pin by software PWM, its brightness following a gamma-corrected table.
// Built by examples/make-blinky into blinky.hex (flash 0x44000, 2 KiB aligned).

#include <stdint.h>

#include "breath.h"  // generated: breath[] brightness levels 0..255

#define GPIO_BASE 0x40020000u
#define GPIO_OUT_SET (*(volatile uint32_t*)(GPIO_BASE + 0x08))
#define GPIO_OUT_CLR (*(volatile uint32_t*)(GPIO_BASE + 0x0C))
#define GPIO_DIR_SET (*(volatile uint32_t*)(GPIO_BASE + 0x18))
#define LED_PIN (1u << 5)

extern uint32_t __stack_top;
void reset_handler(void);

// Room for the signature header that signing fills in; zero while unsigned.
__attribute__((section(".header"), used)) const uint8_t image_header[1024];

__attribute__((section(".vectors"), used)) void (*const vectors[])(void) = {
    (void (*)(void))(&__stack_top),
    reset_handler,
};

static void pwm_cycle(uint32_t level) {
  for (uint32_t t = 0; t < 256; ++t) {
    if (t < level) {
      GPIO_OUT_SET = LED_PIN;
    } else {
      GPIO_OUT_CLR = LED_PIN;
    }
  }
}

void reset_handler(void) {
  GPIO_DIR_SET = LED_PIN;
  for (;;) {
    for (uint32_t i = 0; i < sizeof breath / sizeof breath[0]; ++i) pwm_cycle(breath[i]);
  }
}

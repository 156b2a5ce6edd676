// A minimal firmware: blinks an LED on a GPIO pin. Replace it with your own;
// startup.c and firmware.ld give it the layout the boot loader expects.

#include <stdint.h>

#define GPIO_BASE 0x40020000u
#define GPIO_OUT_TOGGLE (*(volatile uint32_t*)(GPIO_BASE + 0x10))
#define GPIO_DIR_SET (*(volatile uint32_t*)(GPIO_BASE + 0x18))
#define LED_PIN (1u << 5)

static uint32_t half_period = 200000;  // in .data: copied from flash by the start-up code
static volatile uint32_t blinks;       // in .bss: cleared by the start-up code

int main(void) {
  GPIO_DIR_SET = LED_PIN;
  for (;;) {
    for (volatile uint32_t i = 0; i < half_period; ++i) {
    }
    GPIO_OUT_TOGGLE = LED_PIN;
    // Faster and faster, then slow again.
    half_period = ++blinks % 64 == 0 ? 200000 : half_period - half_period / 32;
  }
}

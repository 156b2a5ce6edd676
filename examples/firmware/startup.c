// Start-up code for the boot loader's layout: the image header, the vector
// table right behind it, and the reset handler that sets up RAM and calls
// main.

#include <stdint.h>

extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _stack_top[];
int main(void);

// The signed header's place, 1 KiB at the image's start: fwimage sign fills it
// in. Initialised, so that its bytes are in the ELF file and in the image.
__attribute__((section(".header"), used)) const uint8_t image_header[1024] = {'H', 'D', 'R', '0'};

void reset_handler(void) {
  for (uint32_t *src = _sidata, *dst = _sdata; dst < _edata;) *dst++ = *src++;
  for (uint32_t* dst = _sbss; dst < _ebss;) *dst++ = 0;
  main();
  for (;;) {
  }
}

static void default_handler(void) {
  for (;;) {
  }
}

// The Cortex-M vector table: the initial stack pointer, then the reset
// handler, which must be the ELF entry point (ENTRY in firmware.ld). The
// loader's "Perhaps you forgot DECLARE_VECTORS()?" is about this table.
__attribute__((section(".vectors"), used)) void (*const vector_table[16])(void) = {
    (void (*)(void))_stack_top, reset_handler, [2 ... 15] = default_handler};

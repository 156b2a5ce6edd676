/* The layout the flasher's boot loader expects (see "Building firmware for the
   flasher" in the README): flash is 0x40000-0xBFFFF, and the boot loader keeps
   its first 16 KiB, which the flasher never sends, so the image starts at
   0x44000 (any 2 KiB boundary from there on will do). The image's first 1 KiB
   is the header that fwimage sign fills in; the vector table follows at +0x400,
   and its second word, the reset handler, is the ELF entry point. */

ENTRY(reset_handler)

MEMORY
{
  FLASH (rx) : ORIGIN = 0x44000, LENGTH = 0x7C000
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}

_stack_top = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  .header : { KEEP(*(.header)) } > FLASH
  ASSERT(ADDR(.header) % 2048 == 0, "the image must start on a 2 KiB boundary")
  ASSERT(ADDR(.header) >= 0x44000, "the first 16 KiB of flash are the boot loader's")
  ASSERT(SIZEOF(.header) == 1024, "the header is 1 KiB")
  .vectors : { KEEP(*(.vectors)) } > FLASH
  ASSERT(ADDR(.vectors) == ADDR(.header) + 0x400, "the vector table must follow the header")
  .text : { *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
  /* Initial values of .data are stored in flash behind the code and copied to
     RAM by the start-up code. */
  .data : { _sdata = .; *(.data*) . = ALIGN(4); _edata = .; } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) . = ALIGN(4); _ebss = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}

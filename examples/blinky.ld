/* Flash window of the part: the boot loader owns 0x40000-0x43FFF. */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x44000, LENGTH = 0x7C000
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}

SECTIONS
{
  .header : { KEEP(*(.header)) } > FLASH
  .text : {
    KEEP(*(.vectors))
    *(.text*)
    *(.rodata*)
  } > FLASH
  /DISCARD/ : { *(.data*) *(.bss*) *(.ARM.*) *(.comment) }
  __stack_top = ORIGIN(RAM) + LENGTH(RAM);
}

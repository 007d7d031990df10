/* Puts the stub's section right after the program header table, so that the
   packer can let the table grow into its room. Added to ld's default script. */
SECTIONS
{
  .vandolin : { KEEP(*(.vandolin)) }
}
INSERT AFTER .interp;

/*
 * The LINFlexD controller in UART mode: register offsets from the block's
 * base (before any register shift) and the bits a polled driver uses. Plain
 * C, so that the loader's driver, the simulator's model of the controller
 * and the QEMU plugin that plays it read the one map.
 */
#ifndef LINFLEX_REGS_H
#define LINFLEX_REGS_H

enum {
  LINFLEX_LINCR1 = 0x00, /* control; bit 0 INIT requests initialisation mode */
  LINFLEX_LINIER = 0x04, /* interrupt enable */
  LINFLEX_LINSR = 0x08,  /* status; bits 12 to 15 the controller state */
  LINFLEX_UARTCR = 0x10, /* UART mode and frame set-up */
  LINFLEX_UARTSR = 0x14, /* UART status, cleared by writing ones */
  LINFLEX_BDRL = 0x38,   /* transmit data, one byte */
  LINFLEX_BDRM = 0x3c,   /* receive data, one byte */
  LINFLEX_REGS_SIZE = 0x40,
};

#define LINFLEX_LINCR1_INIT (1u << 0)
#define LINFLEX_LINCR1_START_VALUE 0x91u /* INIT, with bits 4 and 7 */
#define LINFLEX_LINIER_DRIE (1u << 2)    /* receive interrupt */
#define LINFLEX_LINSR_STATE_MASK (0xfu << 12)
#define LINFLEX_LINSR_STATE_INIT (1u << 12)
#define LINFLEX_LINSR_STATE_IDLE (2u << 12)
#define LINFLEX_UARTCR_UART_MODE (1u << 0)
#define LINFLEX_UARTCR_START_VALUE 0x7bu /* UART mode, 8-bit words, transmitter and receiver on */
#define LINFLEX_UARTSR_DTF (1u << 1)     /* transmission completed */
#define LINFLEX_UARTSR_DRF (1u << 2)     /* reception completed */
#define LINFLEX_UARTSR_RMB (1u << 9)     /* received data ready */

#endif /* LINFLEX_REGS_H */

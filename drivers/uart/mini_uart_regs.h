/*
 * The BCM283x auxiliary ("mini") UART: register offsets from its data
 * register (the block's first register, 0x40 into the auxiliary
 * peripherals), each a 32-bit word, and the bits a polled driver uses.
 * Plain C, so that the loader's driver, the simulator's model of the UART
 * and the sample programs read the one map.
 */
#ifndef MINI_UART_REGS_H
#define MINI_UART_REGS_H

enum {
  MINI_UART_IO = 0x00,   /* data: a store sends a byte, a load takes the received one */
  MINI_UART_IER = 0x04,  /* interrupt enable */
  MINI_UART_IIR = 0x08,  /* interrupt identify, FIFO clear */
  MINI_UART_LCR = 0x0c,  /* line control: data size */
  MINI_UART_MCR = 0x10,  /* modem control */
  MINI_UART_LSR = 0x14,  /* line status */
  MINI_UART_MSR = 0x18,  /* modem status */
  MINI_UART_CNTL = 0x20, /* extra control: receiver and transmitter on */
  MINI_UART_STAT = 0x24, /* extra status: the FIFOs */
  MINI_UART_BAUD = 0x28, /* divisor of the core clock */
  MINI_UART_REGS_SIZE = 0x40,
};

enum {
  MINI_UART_LSR_DATA_READY = 1u << 0, /* a received byte waits */
  MINI_UART_LSR_TX_EMPTY = 1u << 5,   /* the transmit FIFO takes a byte */
  MINI_UART_LSR_TX_IDLE = 1u << 6,    /* the transmitter is idle, its FIFO empty */
  MINI_UART_STAT_RX_AVAILABLE = 1u << 0,
  MINI_UART_STAT_TX_SPACE = 1u << 1,  /* the transmit FIFO takes a byte */
  MINI_UART_STAT_RX_IDLE = 1u << 2,
  MINI_UART_STAT_TX_IDLE = 1u << 3,
  MINI_UART_STAT_TX_EMPTY = 1u << 8,
  MINI_UART_STAT_TX_DONE = 1u << 9,
  MINI_UART_CNTL_RX_ON = 1u << 0,
  MINI_UART_CNTL_TX_ON = 1u << 1,
};

#endif

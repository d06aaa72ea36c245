/* A libmodbus RTU slave (unit 1) for listener tests: 100 coils, inputs and
 * registers of each kind, answered by libmodbus; FC07 answered here
 * (libmodbus's slave does not; it cannot frame 2B requests at all); reads of
 * holding registers 90-99 and writes of register 96 stay unanswered, as
 * a slave that hangs.
 *
 *   modbus_slave DEVICE BAUD */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qmxlib_protocol.h"

static void Send(int fd, uint8_t* frame, int length) {
  const uint16_t crc = qmx_crc16_modbus(frame, (size_t)length);
  frame[length] = (uint8_t)(crc & 0xFF);
  frame[length + 1] = (uint8_t)(crc >> 8);
  if (write(fd, frame, (size_t)length + 2) != length + 2) perror("modbus_slave: write");
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: modbus_slave DEVICE BAUD\n");
    return 2;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
  modbus_mapping_t* map = modbus_mapping_new(100, 100, 100, 100);
  if (!ctx || !map || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "modbus_slave: %s\n", modbus_strerror(errno));
    return 1;
  }
  /* Stray bytes must not hold the next request for long. */
  modbus_set_byte_timeout(ctx, 0, 50000);
  for (int i = 0; i < 100; ++i) {
    map->tab_registers[i] = (uint16_t)(1000 + i);
    map->tab_input_registers[i] = (uint16_t)(2000 + i);
    map->tab_bits[i] = (uint8_t)(i % 3 == 0);
    map->tab_input_bits[i] = (uint8_t)(i % 2);
  }
  const int fd = modbus_get_socket(ctx);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    const int length = modbus_receive(ctx, query);
    if (length <= 0) continue; /* another unit's frame, a bad checksum, stray bytes */
    const int function = query[1];
    const int address = length >= 4 ? query[2] << 8 | query[3] : 0;
    if ((function == 0x03 && address >= 90 && address < 100) ||
        (function == 0x06 && address == 96)) {
      continue;
    }
    if (function == 0x07) {
      uint8_t answer[8] = {query[0], 0x07, 0x6D};
      Send(fd, answer, 3);
    } else {
      modbus_reply(ctx, query, length, map);
    }
  }
}

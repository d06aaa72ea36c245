/* A libmodbus RTU master for listener tests: one pass over the standard
 * functions against unit 1, exceptions, requests nobody answers, and a
 * corrupt frame and stray bytes written onto the line between silences.
 *
 *   modbus_master DEVICE BAUD */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qmxlib_protocol.h"

static modbus_t* ctx;

/* A request libmodbus cannot read the answer of: sent, the answer left to
 * come and then dropped. */
static void Raw(const uint8_t* request, int length) {
  modbus_send_raw_request(ctx, request, length);
  usleep(100000);
  modbus_flush(ctx);
}

/* Bytes straight onto the line, with silence around them. */
static void Inject(const uint8_t* bytes, int length) {
  usleep(50000);
  if (write(modbus_get_socket(ctx), bytes, (size_t)length) != length) perror("modbus_master");
  usleep(150000);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: modbus_master DEVICE BAUD\n");
    return 2;
  }
  ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
  if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
    fprintf(stderr, "modbus_master: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 0, 200000);
  uint8_t bits[32];
  uint16_t registers[32];
  const uint8_t coils[12] = {1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0};
  const uint16_t values[4] = {7, 8, 9, 10};
  modbus_read_bits(ctx, 0, 10, bits);
  modbus_read_input_bits(ctx, 0, 8, bits);
  modbus_read_registers(ctx, 0, 5, registers);
  modbus_read_input_registers(ctx, 0, 3, registers);
  modbus_write_bit(ctx, 3, 1);
  modbus_write_register(ctx, 2, 1234);
  const uint8_t exceptionStatus[] = {0x01, 0x07};
  Raw(exceptionStatus, sizeof exceptionStatus);
  modbus_write_bits(ctx, 10, 12, coils);
  modbus_write_registers(ctx, 10, 4, values);
  modbus_report_slave_id(ctx, sizeof bits, bits);
  modbus_mask_write_register(ctx, 4, 0x00F2, 0x0025);
  modbus_write_and_read_registers(ctx, 20, 2, values, 0, 3, registers);
  modbus_read_registers(ctx, 200, 2, registers); /* exception 2 */
  modbus_write_register(ctx, 300, 1);            /* exception 2 */
  modbus_set_slave(ctx, 5);
  modbus_read_registers(ctx, 0, 2, registers); /* nobody is unit 5 */
  modbus_set_slave(ctx, 1);
  modbus_read_registers(ctx, 95, 2, registers); /* the slave hangs */
  modbus_read_registers(ctx, 0, 2, registers);
  modbus_write_register(ctx, 96, 7); /* the slave hangs */
  modbus_write_register(ctx, 2, 55);
  uint8_t corrupt[8] = {0x01, 0x03, 0x00, 0x01, 0x00, 0x02};
  const uint16_t crc = qmx_crc16_modbus(corrupt, 6);
  corrupt[6] = (uint8_t)((crc & 0xFF) ^ 0x5A);
  corrupt[7] = (uint8_t)(crc >> 8);
  Inject(corrupt, sizeof corrupt);
  const uint8_t stray[] = {0x00, 0xFF, 0x13};
  Inject(stray, sizeof stray);
  modbus_read_registers(ctx, 1, 2, registers);
  modbus_write_bit(ctx, 4, 0);
  modbus_read_registers(ctx, 91, 1, registers); /* unanswered, the last */
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

/* QMXLIB: what tools that read the controller's wire need, the same rules the
 * library frames by: the checksum, the request codes and their names, the
 * frame capacity, the names of the identification objects, and the silences
 * of Modbus RTU by baud rate. Everything here is inline (no export), usable
 * from C and C++. */
#ifndef QMXLIB_PROTOCOL_H
#define QMXLIB_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest frame on the line, address and checksum included. */
#define QMX_PROTOCOL_FRAME_CAPACITY 256

/* Request codes: the Modbus function code in the high byte, the sub-function
 * in the low byte. QMX_REQUEST_CODES(X) lists them as X(code, NAME, "name"). */
#define QMX_REQUEST_READ_DEVICE_IDENTIFICATION 0x2B0E
#define QMX_REQUEST_READ_VARIABLE 0x4101
#define QMX_REQUEST_READ_VARIABLE_LIST 0x4104
#define QMX_REQUEST_WRITE_VARIABLE 0x4201
#define QMX_REQUEST_EXECUTE_FUNCTION 0x4401
#define QMX_REQUEST_FILE_WRITE_BLOCK 0x4802
#define QMX_REQUEST_FILE_CONTROL 0x4804
#define QMX_REQUEST_REBOOT 0x6406
#define QMX_REQUEST_ACKNOWLEDGE_ALARM 0x6407
#define QMX_REQUEST_ACKNOWLEDGE_ALL_ALARMS 0x6409
#define QMX_REQUEST_DELETE_ALL_ALARMS 0x640A
#define QMX_REQUEST_READ_CLOCK 0x640B
#define QMX_REQUEST_WRITE_CLOCK 0x640C
#define QMX_REQUEST_READ_PENDING_ALARMS 0x6503
#define QMX_REQUEST_READ_HISTORICAL_ALARMS 0x6504
/* The tunnel to the second unit: function 0x6E, the inner command after it. */
#define QMX_TUNNEL_FUNCTION 0x6E
// clang-format off
#define QMX_REQUEST_CODES(X) \
  X(0x2B0E, READ_DEVICE_IDENTIFICATION, "read device identification") \
  X(0x4101, READ_VARIABLE, "read variable") \
  X(0x4104, READ_VARIABLE_LIST, "read variable list") \
  X(0x4201, WRITE_VARIABLE, "write variable") \
  X(0x4401, EXECUTE_FUNCTION, "execute function") \
  X(0x4802, FILE_WRITE_BLOCK, "file write block") \
  X(0x4804, FILE_CONTROL, "file control") \
  X(0x6406, REBOOT, "reboot") \
  X(0x6407, ACKNOWLEDGE_ALARM, "acknowledge alarm") \
  X(0x6409, ACKNOWLEDGE_ALL_ALARMS, "acknowledge all alarms") \
  X(0x640A, DELETE_ALL_ALARMS, "delete all alarms") \
  X(0x640B, READ_CLOCK, "read clock") \
  X(0x640C, WRITE_CLOCK, "write clock") \
  X(0x6503, READ_PENDING_ALARMS, "read pending alarms") \
  X(0x6504, READ_HISTORICAL_ALARMS, "read historical alarms")
// clang-format on

/* The codes the library gives the four frames it sends through the tunnel
 * (function QMX_TUNNEL_FUNCTION on the wire), as X(code, NAME, "name"). */
// clang-format off
#define QMX_TUNNEL_REQUEST_CODES(X) \
  X(0xFF01, TUNNEL_FILE_OPEN, "tunnel file open") \
  X(0xFF02, TUNNEL_FILE_BLOCK, "tunnel file block") \
  X(0xFF03, TUNNEL_FILE_CLOSE, "tunnel file close") \
  X(0xFF04, TUNNEL_WRITE_REGISTERS, "tunnel write registers")
// clang-format on

/* The identification objects of Read Device Identification by id, as
 * X(id, NAME, "Name"); ids from 0x80 on are private, the others reserved. */
// clang-format off
#define QMX_IDENTIFICATION_OBJECTS(X) \
  X(0x00, VENDOR_NAME, "VendorName") \
  X(0x01, PRODUCT_CODE, "ProductCode") \
  X(0x02, REVISION, "Revision") \
  X(0x03, VENDOR_URL, "VendorUrl") \
  X(0x04, PRODUCT_NAME, "ProductName") \
  X(0x05, MODEL_NAME, "ModelName") \
  X(0x06, USER_APPLICATION, "UserApplication")
// clang-format on
#define QMX_IDENTIFICATION_FIRST_PRIVATE 0x80

/* CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final xor;
 * sent low byte first. */
static inline uint16_t qmx_crc16_modbus(const uint8_t* bytes, size_t count) {
  uint16_t crc = 0xFFFF;
  size_t i;
  int bit;
  for (i = 0; i < count; ++i) {
    crc = (uint16_t)(crc ^ bytes[i]);
    for (bit = 0; bit < 8; ++bit) crc = (uint16_t)((crc & 1u) ? (crc >> 1) ^ 0xA001u : crc >> 1);
  }
  return crc;
}

/* 1 when the frame's last two bytes are the checksum of the rest. */
static inline int qmx_frame_crc_ok(const uint8_t* frame, size_t length) {
  uint16_t crc;
  if (length < 3) return 0;
  crc = qmx_crc16_modbus(frame, length - 2);
  return frame[length - 2] == (uint8_t)(crc & 0xFF) && frame[length - 1] == (uint8_t)(crc >> 8);
}

/* The library's line is 8E1: 11 bits a character. A peer line in 8N1 has 10. */
#define QMX_BITS_PER_CHARACTER 11

/* The silences of Modbus RTU in microseconds: 1.5 character times (the
 * longest gap inside a frame) and 3.5 (the least gap between frames); above
 * 19200 baud the standard fixes them at 750 us and 1750 us. */
static inline uint32_t qmx_t15_us(uint32_t baud, uint32_t bitsPerCharacter) {
  if (baud == 0) return 0;
  if (baud > 19200) return 750;
  return (uint32_t)((15ull * bitsPerCharacter * 1000000ull + 10ull * baud - 1) / (10ull * baud));
}
static inline uint32_t qmx_t35_us(uint32_t baud, uint32_t bitsPerCharacter) {
  if (baud == 0) return 0;
  if (baud > 19200) return 1750;
  return (uint32_t)((35ull * bitsPerCharacter * 1000000ull + 10ull * baud - 1) / (10ull * baud));
}
/* The wire time of count characters in microseconds (rounded up). */
static inline uint32_t qmx_wire_time_us(uint32_t baud, uint32_t bitsPerCharacter, size_t count) {
  if (baud == 0) return 0;
  return (uint32_t)(((uint64_t)count * bitsPerCharacter * 1000000ull + baud - 1) / baud);
}

#ifdef __cplusplus
}
#endif

#endif /* QMXLIB_PROTOCOL_H */

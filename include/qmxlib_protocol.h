/* QMXLIB: what tools that read the controller's wire need, the same rules the
 * library frames by: the checksum, the request codes and their names, the
 * frame capacity, the names of the identification objects, the layouts that
 * tell where the controller's frames end, and the silences of Modbus RTU by
 * baud rate. Everything here is inline (no export), usable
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

/* Frame layouts of the controller's codes: where a request or an answer
 * ends, judged from its first bytes. The functions return the whole frame's
 * length (address and checksum included), QMX_LAYOUT_NEED_MORE while the bytes
 * that tell it have not all come, or QMX_LAYOUT_NONE when no layout can say
 * (the checksum and the silence after it must end the frame). */
#define QMX_LAYOUT_NEED_MORE 0
#define QMX_LAYOUT_NONE (-1)

static inline unsigned qmx_layout_be16(const uint8_t* bytes, size_t at) {
  return (unsigned)bytes[at] << 8 | bytes[at + 1];
}

/* The length of the controller's request that starts with the count bytes
 * given: identification, the 0x41xx to 0x65xx commands and the tunnel. A
 * 0x4104 list is as long as its ids (nothing in it tells), so it has none. */
static inline int qmx_request_length(const uint8_t* bytes, size_t count) {
  int length = QMX_LAYOUT_NONE;
  if (count < 2) return QMX_LAYOUT_NEED_MORE;
  if (bytes[1] == QMX_TUNNEL_FUNCTION) {
    /* The fixed register write, or an inner frame whose payload length is in
     * bytes 5 and 6. */
    if (count < 5) return QMX_LAYOUT_NEED_MORE;
    if (bytes[4] == 0x10) return 18;
    if (count < 7) return QMX_LAYOUT_NEED_MORE;
    length = (int)qmx_layout_be16(bytes, 5) + 11;
  } else {
    if (count < 3) return QMX_LAYOUT_NEED_MORE;
    switch ((unsigned)bytes[1] << 8 | bytes[2]) {
      case QMX_REQUEST_READ_DEVICE_IDENTIFICATION:
        return 7;
      case QMX_REQUEST_READ_VARIABLE:
      case QMX_REQUEST_ACKNOWLEDGE_ALARM:
      case QMX_REQUEST_READ_PENDING_ALARMS:
      case QMX_REQUEST_READ_HISTORICAL_ALARMS:
        return 8;
      case QMX_REQUEST_EXECUTE_FUNCTION:
      case QMX_REQUEST_FILE_CONTROL:
        return 9;
      case QMX_REQUEST_WRITE_CLOCK:
        return 10;
      case QMX_REQUEST_REBOOT:
      case QMX_REQUEST_ACKNOWLEDGE_ALL_ALARMS:
      case QMX_REQUEST_DELETE_ALL_ALARMS:
      case QMX_REQUEST_READ_CLOCK:
        return 6;
      case QMX_REQUEST_WRITE_VARIABLE: /* id, type, length byte 7, value */
        if (count < 8) return QMX_LAYOUT_NEED_MORE;
        length = bytes[7] + 10;
        break;
      case QMX_REQUEST_FILE_WRITE_BLOCK: /* file id, offset, length byte 11, block */
        if (count < 12) return QMX_LAYOUT_NEED_MORE;
        length = bytes[11] + 14;
        break;
      default:
        return QMX_LAYOUT_NONE;
    }
  }
  /* No frame is longer than the line's capacity: a longer layout is a
   * misreading of other bytes. */
  return length > QMX_PROTOCOL_FRAME_CAPACITY ? QMX_LAYOUT_NONE : length;
}

/* The length of the controller's answer that starts with the count bytes
 * given, as the answer to request (requestLength bytes; only a 0x4104 list
 * needs it, to know its ids; NULL and 0 judge the answer alone). Every
 * exception is 5 bytes; the answers carry, after the 4-byte header (address,
 * function, sub-function, device id): identification objects of id, length
 * and value from byte 8; 0x4101 an id, the type and length byte 7 before the
 * value; 0x4104 one such record per id asked for, in order; the written id
 * (0x4201, 8 bytes); the id and the stage (0x4401, 9); file id and offset
 * (0x4802, 12); file id and operation (0x4804, 9); the clock (0x640B, 10); the
 * alarm number (0x6407, 8); the header alone (0x6406, 0x6409, 0x640A, 0x640C:
 * 6); an alarm page of more, next index, count byte 7 and 28-byte entries; and
 * through the tunnel (0x6E, unit 1) the inner unit's own frame: its exception
 * (10 bytes in all), the register write's first register and count (13), a
 * file command's status word (12). atLeast (when not NULL) receives the length
 * the frame has at least as far as the bytes so far tell, or for a list an
 * estimate (the records still due as long as those so far): a reader may wait
 * for the rest by its wire time, it never ends a frame by it. */
static inline int qmx_answer_length(const uint8_t* request, size_t requestLength,
                                    const uint8_t* bytes, size_t count, size_t* atLeast) {
  size_t ignored = 0;
  size_t* least = atLeast ? atLeast : &ignored;
  long length = QMX_LAYOUT_NONE;
  size_t at;
  unsigned object;
  *least = 5;
  if (count < 3) return QMX_LAYOUT_NEED_MORE;
  if (bytes[1] & 0x80) return 5;
  switch (bytes[1]) {
    case 0x2B: /* objects from byte 8: id, length, value */
      if (bytes[2] != 0x0E) return QMX_LAYOUT_NONE;
      *least = 8 + 2;
      if (count < 8) return QMX_LAYOUT_NEED_MORE;
      at = 8;
      for (object = 0; object < bytes[7]; ++object) {
        *least = at + 2 * (size_t)(bytes[7] - object) + 2;
        if (at + 2 > count) return QMX_LAYOUT_NEED_MORE;
        at += 2u + bytes[at + 1];
      }
      length = (long)(at + 2);
      break;
    case 0x41:
      if (bytes[2] == 0x01) { /* id, type, length byte 7, value */
        *least = 8 + 2;
        if (count < 8) return QMX_LAYOUT_NEED_MORE;
        length = 8L + bytes[7] + 2;
      } else if (bytes[2] == 0x04) {
        /* One record per id asked for, in order; records of other ids belong
         * to another list, whose length this request cannot tell. */
        size_t record;
        const size_t records = requestLength >= 6 ? (requestLength - 6) / 2 : 0;
        if (requestLength < 3 || request[1] != 0x41 || request[2] != 0x04) return QMX_LAYOUT_NONE;
        at = 4;
        for (record = 0; record < records; ++record) {
          if (at + 4 > count) {
            /* The records still due are taken to be as long as those so far. */
            const size_t average = record > 0 ? (at - 4) / record : 4;
            *least = at + (records - record) * (average > 4 ? average : 4) + 2;
            return QMX_LAYOUT_NEED_MORE;
          }
          if (qmx_layout_be16(bytes, at) != qmx_layout_be16(request, 4 + 2 * record)) {
            return QMX_LAYOUT_NONE;
          }
          at += 4u + bytes[at + 3];
        }
        length = (long)(at + 2);
      }
      break;
    case 0x42: /* written: the id */
      if (bytes[2] == 0x01) length = 4 + 2 + 2;
      break;
    case 0x44: /* function started: the id and the stage */
      if (bytes[2] == 0x01) length = 4 + 3 + 2;
      break;
    case 0x48:
      if (bytes[2] == 0x02) { /* block taken: file id and offset */
        length = 4 + 6 + 2;
      } else if (bytes[2] == 0x04) { /* file id and operation */
        length = 4 + 3 + 2;
      }
      break;
    case 0x64:
      switch (bytes[2]) {
        case 0x0B: /* the clock value */
          length = 4 + 4 + 2;
          break;
        case 0x07: /* acknowledged: the alarm number */
          length = 4 + 2 + 2;
          break;
        case 0x06: /* reboot, acknowledge all, delete alarms, clock written: the header */
        case 0x09:
        case 0x0A:
        case 0x0C:
          length = 4 + 2;
          break;
        default:
          break;
      }
      break;
    case QMX_TUNNEL_FUNCTION: /* the inner unit's own frame after the unit byte */
      if (bytes[2] != 0x01) return QMX_LAYOUT_NONE;
      *least = 3 + 5 + 2;
      if (count < 5) return QMX_LAYOUT_NEED_MORE;
      if (bytes[4] & 0x80) {
        length = 3 + 5 + 2;
      } else if (bytes[4] == 0x10) { /* the register write: first register and count */
        length = 3 + 8 + 2;
      } else if (bytes[4] >= 0x42 && bytes[4] <= 0x44) { /* a file command: status word */
        length = 3 + 7 + 2;
      }
      break;
    case 0x65: /* an alarm page: more, next index, count, entries */
      if (bytes[2] != 0x03 && bytes[2] != 0x04) return QMX_LAYOUT_NONE;
      *least = 8 + 2;
      if (count < 8) return QMX_LAYOUT_NEED_MORE;
      length = 8L + 28L * bytes[7] + 2;
      break;
    default:
      break;
  }
  if (length > QMX_PROTOCOL_FRAME_CAPACITY) return QMX_LAYOUT_NONE;
  if (length > 0) *least = (size_t)length;
  return (int)length;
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

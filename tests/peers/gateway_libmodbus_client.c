/* A Modbus TCP client over Debian's libmodbus, for the gateway's tests: one
 * connection, the operations of the command line in order, one line of
 * output each.
 *
 *   gateway-libmodbus-client PORT UNIT OP...
 *     r1:A:N r2:A:N r3:A:N r4:A:N   read coils / discrete / holding / input
 *     w5:A:V w6:A:V                 write one coil (0/1) / register
 *     w15:A:V,V,.. w16:A:V,V,..     write coils / registers
 *     rw23:RA:RN:WA:V,V,..          write then read registers (FC 0x17)
 *     raw:HEX                       a PDU as it is; prints the answer's bytes
 *     poll:MS:A:N                   reads N holding registers from A for MS
 *                                   milliseconds; prints the count and the
 *                                   latencies' p50 and p99 in microseconds
 *   Lines: "ok V V ..", "exception N", "raw HEX" or "error TEXT". */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Runs the command line's operations against the gateway over a libmodbus connection and turns
   each result into a line of text that a test can compare. main matches each argument against the
   known forms in an if-chain, calls the library and prints the values, or leaves the failure to
   PrintFailure, which reads errno and so must run before anything else can change it. A failed
   operation does not end the run, and the exit code stays 0; only bad usage (2) and a failed
   connect (1) change it. */
static long long NowUs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

/* libmodbus reports a Modbus exception N as errno MODBUS_ENOBASE + N, so an illegal data address
   prints "exception 2". Values outside that window, such as a timeout, go out as text. */
static void PrintFailure(void) {
  if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 0x20) {
    printf("exception %d\n", errno - MODBUS_ENOBASE);
  } else {
    printf("error %s\n", modbus_strerror(errno));
  }
}

/* Base 0 lets strtol take decimal and 0x numbers, and the cast keeps the low 16 bits: "0x4020,-5"
   gives 16416 and 65531. Parsing ends at the first character after a number that is not a comma,
   or when capacity is reached. */
static int ParseList(const char* text, uint16_t* values, int capacity) {
  int count = 0;
  while (*text && count < capacity) {
    char* end = NULL;
    values[count++] = (uint16_t)strtol(text, &end, 0);
    if (*end != ',') break;
    text = end + 1;
  }
  return count;
}

/* Compares instead of subtracting, because a long long difference need not fit the int that qsort
   expects. */
static int CompareLongLong(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

static void Poll(modbus_t* ctx, int ms, int address, int count) {
  /* Static because 16 MB would overflow a usual stack. A full array ends the polling before the
     time is up. */
  static long long latencies[2000000];
  size_t taken = 0;
  long failures = 0;
  uint16_t words[125];
  long long end = NowUs() + (long long)ms * 1000;
  while (NowUs() < end && taken < sizeof latencies / sizeof latencies[0]) {
    long long start = NowUs();
    /* A short answer counts as a failure just as -1 does. The latency of a failed read is recorded
       too, so failures are part of the percentiles. */
    if (modbus_read_registers(ctx, address, count, words) != count) ++failures;
    latencies[taken++] = NowUs() - start;
  }
  qsort(latencies, taken, sizeof latencies[0], CompareLongLong);
  /* Picks percentiles by index in the sorted array: with 200 samples p50 is element 100 and p99
     element 198. With no samples both print 0. */
  printf("ok %zu %ld %lld %lld\n", taken, failures, taken ? latencies[taken / 2] : 0,
         taken ? latencies[taken * 99 / 100] : 0);
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PORT UNIT OP...\n", argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  if (!ctx || modbus_set_slave(ctx, atoi(argv[2])) != 0 || modbus_connect(ctx) != 0) {
    printf("error connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  modbus_set_response_timeout(ctx, 3, 0);
  for (int i = 3; i < argc; ++i) {
    const char* op = argv[i];
    int a = 0, n = 0, wa = 0, ms = 0;
    char list[4096] = "";
    uint16_t words[256];
    uint8_t bits[2000];
    /* Stdout is fully buffered on a pipe, so this hands over the earlier results before an
       operation that may block. */
    fflush(stdout);
    if (sscanf(op, "poll:%d:%d:%d", &ms, &a, &n) == 3) {
      Poll(ctx, ms, a, n);
    } else if (op[0] == 'r' && op[1] != 'w' && op[1] != 'a' &&
               sscanf(op + 3, "%d:%d", &a, &n) == 2) {
      int got = -1;
      switch (op[1]) {
        case '1':
          got = modbus_read_bits(ctx, a, n, bits);
          break;
        case '2':
          got = modbus_read_input_bits(ctx, a, n, bits);
          break;
        case '3':
          got = modbus_read_registers(ctx, a, n, words);
          break;
        case '4':
          got = modbus_read_input_registers(ctx, a, n, words);
          break;
      }
      if (got < 0) {
        PrintFailure();
        continue;
      }
      printf("ok");
      /* r1 and r2 filled bits, r3 and r4 filled words; the digit chooses the array to print. */
      for (int k = 0; k < got; ++k) printf(" %u", op[1] <= '2' ? bits[k] : words[k]);
      printf("\n");
    } else if (sscanf(op, "w5:%d:%d", &a, &n) == 2) {
      if (modbus_write_bit(ctx, a, n) < 0)
        PrintFailure();
      else
        printf("ok\n");
    } else if (sscanf(op, "w6:%d:%i", &a, &n) == 2) {
      if (modbus_write_register(ctx, a, (uint16_t)n) < 0)
        PrintFailure();
      else
        printf("ok\n");
    } else if (sscanf(op, "w15:%d:%4095s", &a, list) == 2) {
      int count = ParseList(list, words, 256);
      for (int k = 0; k < count; ++k) bits[k] = (uint8_t)words[k];
      if (modbus_write_bits(ctx, a, count, bits) < 0)
        PrintFailure();
      else
        printf("ok\n");
    } else if (sscanf(op, "w16:%d:%4095s", &a, list) == 2) {
      int count = ParseList(list, words, 256);
      if (modbus_write_registers(ctx, a, count, words) < 0)
        PrintFailure();
      else
        printf("ok\n");
    } else if (sscanf(op, "rw23:%d:%d:%d:%4095s", &a, &n, &wa, list) == 4) {
      uint16_t out[256];
      int count = ParseList(list, out, 256);
      /* The operation names the read range first, but the library takes the write range first. */
      int got = modbus_write_and_read_registers(ctx, wa, count, out, a, n, words);
      if (got < 0) {
        PrintFailure();
        continue;
      }
      printf("ok");
      for (int k = 0; k < got; ++k) printf(" %u", words[k]);
      printf("\n");
    } else if (strncmp(op, "raw:", 4) == 0) {
      uint8_t request[260];
      uint8_t answer[MODBUS_TCP_MAX_ADU_LENGTH];
      size_t length = 0;
      /* libmodbus wants the unit id ahead of the PDU and builds the TCP header itself. */
      request[length++] = (uint8_t)atoi(argv[2]);
      /* Takes two hex digits a byte; an odd digit at the end is dropped. */
      for (const char* h = op + 4; h[0] && h[1] && length < sizeof request; h += 2) {
        char pair[3] = {h[0], h[1], 0};
        request[length++] = (uint8_t)strtol(pair, NULL, 16);
      }
      if (modbus_send_raw_request(ctx, request, (int)length) < 0) {
        PrintFailure();
        continue;
      }
      /* Returns the whole frame, header included, and does not turn an exception answer into -1,
         so refusals are printed as bytes too. */
      int got = modbus_receive_confirmation(ctx, answer);
      if (got < 0) {
        PrintFailure();
        continue;
      }
      printf("raw ");
      for (int k = 0; k < got; ++k) printf("%02X", answer[k]);
      printf("\n");
    } else {
      printf("error unknown operation %s\n", op);
    }
  }
  fflush(stdout);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

// Peers that are not ours talk to the simulator: Debian's python3-pymodbus
// reads its identification (read code 3, stream access) and libmodbus gets
// a proper exception for a standard request the controller does not know.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "simulator.h"
#include "test_dirs.h"

#if __has_include(<modbus.h>)
#include <modbus.h>
// Runs two foreign Modbus clients against the simulator, which is started on a temporary directory
// and a port number and reached through the COM file there. pymodbus runs as a Python process
// whose printed output is compared as text, while libmodbus is called directly in the test. Both
// tests then check which requests the simulator recorded, and each skips itself when its client is
// not installed.
#define SIM_HAVE_LIBMODBUS 1
#endif

namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Sends one request per run, starting at the object id in argv[2], and prints the continuation
// fields before the objects. Keys sort as numbers, so 128 comes after 6. Failures print a line
// too, which makes the text comparison fail; the exit code is not looked at.
const char kScript[] = R"py(
import sys
from pymodbus.client import ModbusSerialClient
from pymodbus.mei_message import ReadDeviceInformationRequest
client = ModbusSerialClient(port=sys.argv[1], baudrate=115200, parity='N', timeout=1)
if not client.connect():
    print("cannot connect")
    sys.exit(2)
answer = client.execute(ReadDeviceInformationRequest(read_code=3, object_id=int(sys.argv[2]), unit=247))
if answer.isError():
    print("error", answer)
    sys.exit(3)
print("more=%d next=%d" % (answer.more_follows, answer.next_object_id))
for key in sorted(answer.information):
    print("%d=%s" % (key, answer.information[key].decode()))
client.close()
)py";

bool PymodbusPresent() {
  std::string command = std::string(kPython) + " -c 'import pymodbus' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string RunPymodbus(const std::string& script, const std::string& link, int objectId) {
  // 2>&1 brings Python's error messages into the compared text, so a failed run shows its cause in
  // the test output.
  std::string command =
      std::string(kPython) + " " + script + " " + link + " " + std::to_string(objectId) + " 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  return output;
}

TEST(SimPeers, PymodbusReadsTheIdentification) {
  if (!PymodbusPresent())
    GTEST_SKIP() << "python3-pymodbus is not installed (apt-get install python3-pymodbus)";
  qmxtest::TempDir dir;
  const std::string script = dir.File("read_id.py");
  qmxtest::WriteWholeFile(script, kScript);
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(dir.path(), 4)) << sim.Error();

  EXPECT_EQ(RunPymodbus(script, dir.File("COM4"), 0),
            "more=0 next=0\n"
            "0=QMX Controls\n"
            "1=QMX-200\n"
            "2=2.4.1\n"
            "3=https://controls.example/qmx\n"
            "4=QMX Field Controller\n"
            "5=FC-200\n"
            "6=Pump station\n"
            "128=SN 200-000147\n");

  // A long list in several answers: pymodbus sees "more follows" and the
  // next object id, and asks for it.
  sim.SetIdentification({{0, "V"}, {1, "P"}, {2, "1.0"}, {3, "extra"}}, 2);
  // With two objects to an answer, ids 0 and 1 come first, 255 (0xFF) says more follow, and 2 is
  // where the next run starts.
  EXPECT_EQ(RunPymodbus(script, dir.File("COM4"), 0), "more=255 next=2\n0=V\n1=P\n");
  EXPECT_EQ(RunPymodbus(script, dir.File("COM4"), 2), "more=0 next=0\n2=1.0\n3=extra\n");
  EXPECT_EQ(sim.RequestCount(0x2B0E), 3u);
}

TEST(SimPeers, LibmodbusGetsIllegalFunction) {
#ifndef SIM_HAVE_LIBMODBUS
  GTEST_SKIP() << "libmodbus is not installed (apt-get install libmodbus-dev)";
#else
  qmxtest::TempDir dir;
  qmxsim::Simulator sim;
  ASSERT_TRUE(sim.Start(dir.path(), 5)) << sim.Error();
  modbus_t* ctx = modbus_new_rtu(dir.File("COM5").c_str(), 115200, 'N', 8, 1);
  ASSERT_NE(ctx, nullptr);
  modbus_set_slave(ctx, 247);
  modbus_set_response_timeout(ctx, 1, 0);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);
  std::uint16_t registers[2] = {};
  // A timeout and an exception answer both return -1 and differ only in errno, so it is cleared
  // first.
  errno = 0;
  EXPECT_EQ(modbus_read_registers(ctx, 0, 2, registers), -1);
  EXPECT_EQ(errno, EMBXILFUN) << modbus_strerror(errno);
  modbus_close(ctx);
  modbus_free(ctx);
  auto requests = sim.Requests(0x0300);
  ASSERT_EQ(requests.size(), 1u);
  // Unit, function, two-byte address, two-byte count and two-byte CRC: 1 + 1 + 2 + 2 + 2 = 8.
  EXPECT_EQ(requests[0].size(), 8u);
#endif
}

}  // namespace

"""A Modbus TCP client over Debian's python3-pymodbus 3.0, for the gateway's
tests: the same operations and output lines as gateway_libmodbus_client.c,
plus "id:CODE:OBJECT" (read device identification, FC 0x2B/0x0E), which
prints "ok ID=HEX ID=HEX ..." with each value in hexadecimal.

    python3 gateway_pymodbus_client.py PORT UNIT OP...
"""
import logging
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest

logging.disable(logging.CRITICAL)


def values(text):
    return [int(v, 0) for v in text.split(",")]


def report(response, show=None):
    if response.isError():
        code = getattr(response, "exception_code", None)
        if code is None:
            print("error %s" % response)
        else:
            print("exception %d" % code)
        return
    print(" ".join(["ok"] + [str(v) for v in (show(response) if show else [])]))


def main():
    port, unit = int(sys.argv[1]), int(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=3)
    if not client.connect():
        print("error connect")
        return 1
    for op in sys.argv[3:]:
        parts = op.split(":")
        kind = parts[0]
        try:
            if kind in ("r1", "r2"):
                a, n = int(parts[1]), int(parts[2])
                call = client.read_coils if kind == "r1" else client.read_discrete_inputs
                report(call(a, n, slave=unit), lambda r: [int(b) for b in r.bits[:n]])
            elif kind in ("r3", "r4"):
                a, n = int(parts[1]), int(parts[2])
                call = client.read_holding_registers if kind == "r3" else client.read_input_registers
                report(call(a, n, slave=unit), lambda r: r.registers)
            elif kind == "w5":
                report(client.write_coil(int(parts[1]), bool(int(parts[2])), slave=unit))
            elif kind == "w6":
                report(client.write_register(int(parts[1]), int(parts[2], 0), slave=unit))
            elif kind == "w15":
                bits = [bool(v) for v in values(parts[2])]
                report(client.write_coils(int(parts[1]), bits, slave=unit))
            elif kind == "w16":
                report(client.write_registers(int(parts[1]), values(parts[2]), slave=unit))
            elif kind == "rw23":
                report(client.readwrite_registers(read_address=int(parts[1]),
                                                  read_count=int(parts[2]),
                                                  write_address=int(parts[3]),
                                                  write_registers=values(parts[4]),
                                                  slave=unit),
                       lambda r: r.registers)
            elif kind == "id":
                response = client.execute(ReadDeviceInformationRequest(
                    read_code=int(parts[1]), object_id=int(parts[2], 0), unit=unit))
                report(response, lambda r: ["%d=%s" % (k, bytes(v).hex().upper())
                                            for k, v in sorted(r.information.items())])
            else:
                print("error unknown operation %s" % op)
        except Exception as error:  # a client failure is an output line too
            print("error %s" % error)
        sys.stdout.flush()
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

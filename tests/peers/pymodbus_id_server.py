"""A standard Modbus RTU slave (pymodbus) with device identification objects,
serving one serial line until it is killed.

usage: pymodbus_id_server.py DEVICE [UNIT]
"""
import logging
import sys

from pymodbus.datastore import ModbusServerContext, ModbusSlaveContext
from pymodbus.device import ModbusDeviceIdentification
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

logging.basicConfig(level=logging.CRITICAL)

device = sys.argv[1]
unit = int(sys.argv[2]) if len(sys.argv) > 2 else 247

identity = ModbusDeviceIdentification(
    info_name={
        "VendorName": "Pymodbus Peer",
        "ProductCode": "PM",
        "MajorMinorRevision": "3.0.0",
        "VendorUrl": "http://example.invalid/peer",
        "ProductName": "Standard slave",
        "ModelName": "RTU",
        "UserApplicationName": "identification test",
    }
)
context = ModbusServerContext(slaves={unit: ModbusSlaveContext()}, single=False)
print("serving", device, flush=True)
StartSerialServer(
    context=context,
    identity=identity,
    framer=ModbusRtuFramer,
    port=device,
    baudrate=115200,
    parity="N",
    bytesize=8,
    stopbits=1,
    timeout=0.005,
)

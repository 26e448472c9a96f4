#!/usr/bin/env python3
"""Writes the hand-made seeds of fuzz/corpus/: short host sessions spelled in the byte language
that QNFuzzInput reads. Run it again after a change to that language or to a target's steps."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Selector bytes of QNFuzzInput::integer() and ::sample().
EDGE_INTEGERS = [0, 1, -1, 2, 4, 5, 6, 7, -2**31, 2**31 - 1, 65536, 65537]
EDGE_FLOATS = ["+0", "-0", "nan", "-nan", "snan", "inf", "-inf", "subnormal", "-subnormal",
               "min-normal", "max", "-max", "1", "-1", "0.1", "10", "44100", "2^31", "tiny", "0.5"]


def word(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def integer(value):
    if value in EDGE_INTEGERS:
        return bytes([EDGE_INTEGERS.index(value)])
    if -32 <= value <= 31:
        return bytes([value + 160])
    return bytes([255]) + word(value)


def sample(value):
    if isinstance(value, str):
        return bytes([EDGE_FLOATS.index(value)])
    return bytes([255]) + struct.pack("<f", value)


# fuzz_instance: one step is a slot byte, then create (when the slot is empty) or an operation.
OPEN, SAMPLE_RATE, BLOCK_SIZE, PIN_PROPERTIES, RETIRED_7, COMMAND_8, MESSAGE = 0, 1, 2, 5, 6, 7, 11
OPCODE_RAW = 16


class Session:
    def __init__(self):
        self.data = b""
        self.hosted = {}

    def create(self, slot=0, host=True, reserved=0):
        self.hosted[slot] = host
        self.data += bytes([slot, 1 if host else 0]) + word(reserved)

    def dispatch(self, opcode, slot=0, index=0, value=0, opt="+0", ptr=0, answers=b""):
        self.data += bytes([slot, 0, opcode]) + integer(index) + integer(value) + sample(opt)
        self.data += bytes([ptr]) + answers

    def open(self, slot=0, pins=5, clock=0):
        # The host's answers, in the order open asks: process changed, pin count, clock, status.
        count = bytes([0]) if pins == 5 else bytes([1]) + integer(pins)
        # "Out" is announced only when the host holds it.
        status = bytes([0]) if 5 <= pins <= 65536 else b""
        answers = bytes([0]) + count + bytes([clock]) + status if self.hosted[slot] else b""
        self.dispatch(OPEN, slot, answers=answers)

    def connect(self, pin, buffer, slot=0):
        self.data += bytes([slot, 4, pin, buffer + 1])

    def fill(self, buffer, value, slot=0):
        self.data += bytes([slot, 5, buffer, 1]) + sample(value)

    def fill_each(self, buffer, values, slot=0):
        # One sample more than the buffer holds is read.
        self.data += bytes([slot, 5, buffer, 0]) + b"".join(sample(v) for v in values + [0.0])

    def process(self, count, offset=0, slot=0):
        self.data += bytes([slot, 1]) + integer(count)
        self.data += bytes([offset]) if count > 0 else integer(offset)

    def event(self, type_choice, value_1=0, value_2=0, ptr=0, slot=0, stamp=None, raw_type=None):
        self.data += bytes([slot, 3, type_choice])
        if type_choice == 6:
            self.data += integer(raw_type)
        self.data += bytes([0]) if stamp is None else bytes([1]) + word(stamp)
        self.data += integer(value_1) + integer(value_2)
        self.data += bytes([0]) if type_choice == 2 else integer(ptr)
        self.data += bytes([1])  # a record, not null
        if self.hosted[slot]:
            self.data += bytes([0])  # the sample clock, asked for the time check

    def close(self, slot=0):
        self.data += bytes([slot, 6, 0]) + integer(0) + integer(0) + sample("+0")

    def connect_all(self, slot=0, buffers=(0, 1, 2, 3, 4)):
        for pin, buffer in enumerate(buffers):
            self.connect(pin, buffer, slot)


def instance_seeds():
    seeds = {}

    s = Session()
    s.create()
    s.dispatch(SAMPLE_RATE, opt="44100")
    s.open()
    s.connect_all()
    s.fill(0, "+0")
    s.fill(1, "1")
    s.fill(2, 441.0)  # a period of 10 samples
    s.fill(3, "0.5")
    for offset in (0, 31, 7):
        s.process(31, offset)
    s.close()
    seeds["session"] = s.data

    s = Session()
    s.create()
    s.open()
    s.connect_all(buffers=(0, 1, 2, 3, 0))  # Out shares Min's buffer
    s.fill_each(0, [float(i) for i in range(64)])
    s.fill(1, "10")
    s.fill(2, 4410.0)  # a period of 1
    s.fill(3, 10.0)
    s.process(31)
    s.process(17, 40)
    seeds["out-shares-an-input"] = s.data

    s = Session()
    s.create()
    s.open()
    s.connect_all()
    extremes = ["nan", "inf", "-inf", "subnormal", "-0", "max", "-max", "tiny", "snan", "-nan"]
    for buffer in range(4):
        s.fill_each(buffer, [extremes[(i + buffer) % len(extremes)] for i in range(64)])
    s.process(31)
    s.process(31, 33)
    s.dispatch(SAMPLE_RATE, opt="nan")
    s.open()
    s.process(31)
    seeds["extreme-samples"] = s.data

    s = Session()
    s.create()
    for pins in (-1, 0, 3, 4, 7, 65537, 2**31 - 1, 5):
        s.open(pins=pins)
        s.connect(4, 4)
        s.process(8)
        s.event(0, value_1=1, ptr=4)
    s.close()
    seeds["pin-counts"] = s.data

    s = Session()
    s.create()
    s.event(0, value_1=2, ptr=4)  # before open: no pins yet
    s.open()
    for type_choice, v1, v2, ptr in ((0, 1, 0, 4), (0, 7, 0, -1), (0, 2, 0, 5), (1, 3, 0x12345, 0),
                                    (2, 0, 0, 0), (3, 0, 0, 0), (5, 0, 0, 0)):
        s.event(type_choice, v1, v2, ptr)
    s.event(6, -1, -1, -1, raw_type=-2**31)
    s.event(1, stamp=12345)
    seeds["events"] = s.data

    s = Session()
    s.create(0)
    s.create(1, host=False)
    s.open(0)
    s.open(1)
    s.connect_all(0)
    s.connect_all(1)
    s.fill(2, "10", slot=0)
    s.fill(2, "10", slot=1)
    for _ in range(3):
        s.process(31, 0, 0)
        s.process(31, 0, 1)
    s.close(1)
    s.create(1)
    seeds["two-instances"] = s.data

    s = Session()
    s.create()
    for opcode in (RETIRED_7, COMMAND_8, MESSAGE, 3, 4, 8, 10, 12, 13, 14):
        s.dispatch(opcode, index=-1, value=2**31 - 1, opt="nan", ptr=2)
    for pin in (-1, 0, 4, 5, 65536):
        s.dispatch(PIN_PROPERTIES, index=pin, ptr=1)
        s.dispatch(PIN_PROPERTIES, index=pin, ptr=0)
    s.dispatch(BLOCK_SIZE, value=-1)
    s.dispatch(SAMPLE_RATE, opt="-inf")
    s.open()
    s.connect_all()
    s.process(31)
    s.process(0, -5)
    s.process(-1, 2**31 - 1)
    seeds["dispatcher"] = s.data
    return seeds


def exports_seeds():
    # fuzz_exports: 0 describe, 1 create, 2 close; see ExportsFuzz.cpp.
    def describe(index):
        return bytes([0]) + integer(index) + bytes([1])

    def create(index=0, type_=1, host=True):
        return bytes([1, 0]) + integer(index) + bytes([0]) + integer(type_) + \
            bytes([1 if host else 0]) + word(0x1234) + integer(0) + integer(0)

    def close(which=0):
        return bytes([2, which]) + integer(0) + integer(0) + sample("+0")

    seeds = {}
    seeds["describe"] = b"".join(describe(i) for i in (0, 1, -1, 2**31 - 1, -2**31))
    seeds["make"] = create() + create(host=False) + create(1, 1) + create(0, 0) + create(0, 2) + \
        close(1) + close(0)
    seeds["many"] = create() * 20 + close(3) * 5
    return seeds


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, "seed-" + name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    write("instance", instance_seeds())
    write("exports", exports_seeds())

#!/usr/bin/env python3
"""Writes the golden files of the image tests from a model of Intel HEX written apart from the
C++ code, so that the two have to agree. Run it from this folder; the output is committed."""

BASE = 0x08000000


def record(count, address, rtype, data):
    body = bytes([count, address >> 8, address & 0xFF, rtype]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper()


# ---- reader: an 8-bit file with CR LF line ends, records out of order ----------------------
def reader_sample():
    lines = []
    image = {}  # offset -> byte
    upper = segment = 0

    def data(address, payload, lower=False):
        line = record(len(payload), address, 0, payload)
        lines.append(line.lower() if lower else line)
        absolute = upper * 65536 + segment * 16 + address
        for i, b in enumerate(payload):
            image[absolute - BASE + i] = b

    def ext(rtype, value):
        nonlocal upper, segment
        lines.append(record(2, 0, rtype, [value >> 8, value & 0xFF]))
        if rtype == 4:
            upper = value
        else:
            segment = value

    ext(4, 0x0800)
    data(0x1000, list(range(0x10, 0x20)))
    data(0x0100, [0xDE, 0xAD, 0xBE, 0xEF, 0x01])          # below the first record
    data(0x0105, [0x02, 0x03], lower=True)
    lines.append(record(4, 0, 5, [0x08, 0x00, 0x01, 0x01]))  # start linear address: ignored
    lines.append(record(4, 0, 3, [0x00, 0x00, 0x01, 0x00]))  # start segment address: ignored
    ext(2, 0x0010)                                         # segment base adds 0x100
    data(0x0200, [0x55] * 7)                               # lands at offset 0x300
    ext(2, 0x0000)
    data(0xFFF8, [0xA0 + i for i in range(8)])              # the image's last bytes
    data(0x0400, [])                                       # count 0: covers nothing
    data(0x0300, [0x11, 0x22])                             # overwrites part of the 0x55 run
    lines.append(record(0, 0, 1, []))                      # end of file
    data(0x0020, [0x99, 0x98, 0x97])                       # after the end: still applied
    text = "".join(line + "\r\n" for line in lines)
    with open("reader_sample.hex", "w", newline="") as f:
        f.write(text)
    low, high = min(image), max(image) + 1
    with open("reader_sample.bin", "wb") as f:
        f.write(bytes(image.get(k, 0xFF) for k in range(low, high)))
    with open("reader_sample.bounds", "w") as f:
        f.write("%#010x %#x\n" % (BASE + low, high))


# ---- writer: the file for a small hand-made area -------------------------------------------
WRITER_AREA = {
    0x0000: list(range(0x00, 0x10)),
    0x0010: [0x00, 0x11, 0xFF, 0xFF, 0x22, 0x33],
    0x0020: [0xFF, 0x00, 0xFF, 0xFF, 0x12, 0xFF],
    0x003A: [0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01, 0x02, 0x03, 0x04, 0x05],
    0x7FFE: [0x5A, 0xA5],
    0xFFF0: list(range(0xF0, 0x100)),
}


def writer_pattern():
    area = [0xFF] * 0x10000
    for offset, payload in WRITER_AREA.items():
        area[offset:offset + len(payload)] = payload
    lines = [":020000040800F2"]
    for line_start in range(0, 0x10000, 16):
        run = []
        for pair in range(line_start, line_start + 16, 2):
            blank = area[pair] == 0xFF and area[pair + 1] == 0xFF
            if not blank:
                if not run:
                    run_start = pair
                run += area[pair:pair + 2]
            if (blank or pair + 2 == line_start + 16) and run:
                lines.append(record(len(run), run_start, 0, run))
                run = []
    lines.append(":00000001FF")
    text = "".join(line + "\r\n" for line in lines)
    with open("writer_pattern.hex", "wb") as f:
        f.write(b"\xff\xfe" + text.encode("utf-16-le"))


reader_sample()
writer_pattern()

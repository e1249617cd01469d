#!/usr/bin/env python3
"""Copies one image of an .ico file into an .ico file of its own.

Usage: single_icon.py <source.ico> <size> <bits per pixel> <output.ico>
"""
import struct
import sys


def main():
    source, size, bits, output = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    data = open(source, "rb").read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    if reserved != 0 or kind != 1:
        sys.exit(f"{source}: not an icon file")
    for i in range(count):
        width, height, colours, _, planes, bit_count, length, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * i)
        width = width or 256
        height = height or 256
        if (width, height, bit_count) == (size, size, bits):
            image = data[offset:offset + length]
            entry = struct.pack("<BBBBHHII", width % 256, height % 256, colours, 0, planes,
                                bit_count, length, 6 + 16)
            with open(output, "wb") as out:
                out.write(struct.pack("<HHH", 0, 1, 1) + entry + image)
            return
    sys.exit(f"{source}: no {size}x{size} image at {bits} bits per pixel")


if __name__ == "__main__":
    main()

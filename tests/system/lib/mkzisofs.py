#!/usr/bin/env python3
# Writes a file in zisofs form (the compressed-file format Linux isofs reads
# through a ZF entry): a 16-byte header, a table of block pointers, then each
# 32 KiB block of the input compressed with zlib.
#
# Use: mkzisofs.py INPUT OUTPUT
import struct
import sys
import zlib

MAGIC = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
BLOCK_LOG2 = 15
BLOCK = 1 << BLOCK_LOG2
HEADER_SIZE = 16


def zisofs(data):
    blocks = [data[i:i + BLOCK] for i in range(0, len(data), BLOCK)]
    # Header: magic, uncompressed size (LE32), header size in 4-byte units,
    # log2 of the block size, two reserved bytes.
    out = bytearray(MAGIC + struct.pack("<IBB2x", len(data), HEADER_SIZE // 4, BLOCK_LOG2))
    # n + 1 pointers: each block's start, then the end of the last one;
    # offsets count from the start of the file.
    at = HEADER_SIZE + 4 * (len(blocks) + 1)
    compressed = [zlib.compress(b, 9) for b in blocks]
    pointers = [at]
    for c in compressed:
        at += len(c)
        pointers.append(at)
    out += struct.pack("<%dI" % len(pointers), *pointers)
    for c in compressed:
        out += c
    return bytes(out)


def main():
    if len(sys.argv) != 3:
        sys.exit("use: mkzisofs.py INPUT OUTPUT")
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(zisofs(data))


if __name__ == "__main__":
    main()

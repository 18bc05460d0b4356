"""Prints "path build-id" for each ELF file named, the GNU build id in
lower-case hex, or "path -" for a file that has none or cannot be read.

  build_ids.py FILE...
"""

import struct
import sys

NT_GNU_BUILD_ID = 3
PT_NOTE = 4


def build_id(path):
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return None
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
        for i in range(phnum):
            kind, _, offset, _, _, size, _, _ = struct.unpack_from("<IIQQQQQQ", table, i * phentsize)
            if kind != PT_NOTE:
                continue
            f.seek(offset)
            notes = f.read(size)
            at = 0
            while at + 12 <= len(notes):
                namesz, descsz, note_type = struct.unpack_from("<III", notes, at)
                name_at = at + 12
                desc_at = name_at + (namesz + 3) // 4 * 4
                if note_type == NT_GNU_BUILD_ID and notes[name_at:name_at + namesz] == b"GNU\0":
                    return notes[desc_at:desc_at + descsz].hex()
                at = desc_at + (descsz + 3) // 4 * 4
    return None


def main(paths):
    for path in paths:
        try:
            found = build_id(path)
        except OSError:
            found = None
        print(path, found or "-")


if __name__ == "__main__":
    main(sys.argv[1:])

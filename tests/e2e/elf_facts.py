"""What the start-up tests need to know of the libraries a process has
loaded: each one's soname and GNU build id, read from the files it mapped,
and a copy of a library that differs from it only in its build id (to the
program, another build of it)."""

import os
import shutil
import struct

NT_GNU_BUILD_ID = 3
PT_LOAD, PT_DYNAMIC, PT_NOTE = 1, 2, 4
DT_NULL, DT_NEEDED, DT_STRTAB, DT_SONAME = 0, 1, 5, 14


def _segments(f):
    head = f.read(64)
    if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
        return None
    phoff, = struct.unpack_from("<Q", head, 32)
    phentsize, phnum = struct.unpack_from("<HH", head, 54)
    f.seek(phoff)
    table = f.read(phentsize * phnum)
    return [struct.unpack_from("<IIQQQQQQ", table, i * phentsize) for i in range(phnum)]


def _build_id_note(f, segments):
    """(file offset of the build id's bytes, its length), or None."""
    for kind, _, offset, _, _, size, _, _ in segments:
        if kind != PT_NOTE:
            continue
        f.seek(offset)
        notes = f.read(size)
        at = 0
        while at + 12 <= len(notes):
            namesz, descsz, note_type = struct.unpack_from("<III", notes, at)
            desc_at = at + 12 + (namesz + 3) // 4 * 4
            if note_type == NT_GNU_BUILD_ID and notes[at + 12:at + 12 + namesz] == b"GNU\0":
                return offset + desc_at, descsz
            at = desc_at + (descsz + 3) // 4 * 4
    return None


def _dynamic_names(f, segments):
    """(soname or None, [needed sonames]) from the dynamic section."""
    for kind, _, offset, _, _, size, _, _ in segments:
        if kind != PT_DYNAMIC:
            continue
        f.seek(offset)
        dynamic = f.read(size)
        entries = [struct.unpack_from("<qQ", dynamic, i) for i in range(0, len(dynamic) - 15, 16)]
        entries = entries[:next((i for i, (tag, _) in enumerate(entries) if tag == DT_NULL), len(entries))]
        strtab = next((value for tag, value in entries if tag == DT_STRTAB), None)
        base = next((vaddr, load_offset, filesz) for load_kind, _, load_offset, vaddr, _, filesz, _, _ in segments
                    if load_kind == PT_LOAD and strtab is not None and vaddr <= strtab < vaddr + filesz)

        def string(at):
            f.seek(strtab - base[0] + base[1] + at)
            return f.read(256).split(b"\0", 1)[0].decode()
        soname = next((string(value) for tag, value in entries if tag == DT_SONAME), None)
        return soname, [string(value) for tag, value in entries if tag == DT_NEEDED]
    return None, []


def soname_and_build_id(path):
    """(soname or None, build id in lower-case hex or "") of an ELF file."""
    with open(path, "rb") as f:
        segments = _segments(f)
        if segments is None:
            return None, ""
        note = _build_id_note(f, segments)
        build_id = ""
        if note:
            f.seek(note[0])
            build_id = f.read(note[1]).hex()
        return _dynamic_names(f, segments)[0], build_id


def dynamic_names(path):
    """(soname or None, [needed sonames]) of an ELF file; (None, []) for another file."""
    try:
        with open(path, "rb") as f:
            segments = _segments(f)
            return _dynamic_names(f, segments) if segments else (None, [])
    except (OSError, StopIteration, struct.error):
        return None, []


def links_library(driver, library):
    """Whether `driver` needs `library` by its soname, itself or through a
    library it needs from `library`'s directory."""
    wanted, _ = dynamic_names(library)
    _, needed = dynamic_names(driver)
    if not wanted:
        return False
    return wanted in needed or any(wanted in dynamic_names(os.path.join(os.path.dirname(library), n))[1]
                                   for n in needed)


def loaded_libraries(pid):
    """soname -> (path, build id) of every shared object process `pid` has mapped."""
    paths = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and parts[5].startswith("/") and parts[5].strip() not in paths:
                paths.append(parts[5].strip())
    found = {}
    for path in paths:
        try:
            soname, build_id = soname_and_build_id(path)
        except (OSError, StopIteration, struct.error):
            continue
        if soname:
            found.setdefault(soname, (path, build_id))
    return found


def copy_as_other_build(library, directory, key=0x5A):
    """A copy of `library` in `directory`, under its soname, whose build id
    is the original's with every byte XOR `key`; returns (path, new id)."""
    soname, _ = soname_and_build_id(library)
    copy = os.path.join(directory, soname or os.path.basename(library))
    shutil.copyfile(library, copy)
    with open(copy, "r+b") as f:
        note = _build_id_note(f, _segments(f))
        if note is None:
            raise ValueError(f"{library} has no build id")
        f.seek(note[0])
        changed = bytes(b ^ key for b in f.read(note[1]))
        f.seek(note[0])
        f.write(changed)
    return copy, changed.hex()

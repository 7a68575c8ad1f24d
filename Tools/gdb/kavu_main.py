# SPDX-License-Identifier: BSD-2-Clause-Patent
"""gdb command `kavu-main IMAGE SYMBOLS RAM_START RAM_END [READY]`: with gdb
attached to QEMU before the image IMAGE is loaded (the UEFI Shell counting
down to startup.nsh, or U-Boot to its boot manager), runs the machine until the firmware starts that image,
reads the symbols of SYMBOLS (its debug copy) at the address where it was
loaded, and runs on to a stop at main.

How the load address is found, without anything in the image: EDK II keeps
an EFI_SYSTEM_TABLE_POINTER on a 4 MiB boundary of memory for debuggers,
which leads to the system table; U-Boot keeps none, and there the table's
own header is searched for from the top of RAM down (where U-Boot has yet
to fill in its BootServices, a hardware watchpoint runs the machine on to
that). A hardware breakpoint
on the boot services' StartImage stops the machine each time an image is
about to run. EDK II's configuration table holds the
EFI_DEBUG_IMAGE_INFO_TABLE, which lists every loaded image with its
EFI_LOADED_IMAGE_PROTOCOL; U-Boot keeps no such table, and there the
protocol is found from the image handle StartImage was given. The image is
ours when the PE headers at the protocol's ImageBase are those of IMAGE
(all but the fields a loader may rewrite). Hardware
breakpoints, because the load writes the memory they would patch. On ARM
gdb gets SYMBOLS as an ELF file (kavu.formats.pe_elf).

READY, a file created once the breakpoint is set: the caller then lets the
shell go on. Record layouts follow the UEFI specification's declarations
(system table, configuration table, boot services, loaded image, debug
image info table); the pointer size comes from the architecture gdb debugs.
"""
import os
import re
import struct
import sys
import tempfile

import gdb
from gdb.unwinder import Unwinder, register_unwinder

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # Tools/, for the library
from kavu.formats import pe, pe_elf  # noqa: E402
from kavu.model import targets  # noqa: E402

SIGNATURE = b"IBI SYST"  # EFI_SYSTEM_TABLE_SIGNATURE, also EFI_SYSTEM_TABLE_POINTER's
DEBUG_IMAGE_INFO_TABLE_GUID = bytes.fromhex("772e1549da1a6447b7a27afefed95e8b")  # 49152E77-1ADA-4764-B7A2-7AFEFED95E8B
NORMAL = 1  # EFI_DEBUG_IMAGE_INFO_TYPE_NORMAL
FOUR_MIB = 4 << 20
BOOT_SERVICES = b"BOOTSERV"  # EFI_BOOT_SERVICES_SIGNATURE
LOADED_IMAGE_GUID = bytes.fromhex("a1311b5b6295d2118e3f00a0c969723b")  # 5B1B31A1-9562-11D2-8E3F-00A0C969723B
LOADED_IMAGE_REVISION = 0x1000
SEARCHED = 64 << 20  # bytes below the top of RAM searched for the system table itself
CHUNK = 64 << 10
START_IMAGE = 23  # EFI_BOOT_SERVICES: the function after the header's 24 bytes, counted from 0


class KavuError(Exception):
    pass


def read(address, size):
    try:
        return bytes(gdb.selected_inferior().read_memory(address, size))
    except gdb.MemoryError:
        raise KavuError(f"cannot read {size} bytes at {address:#x}") from None


class Layout:
    """Offsets of the fields read, for a pointer size of 4 or 8 bytes."""

    def __init__(self, pointer):
        p = self.pointer = pointer
        self.format = "<I" if p == 4 else "<Q"
        after_revision = 24 + p + max(4, p)  # EFI_TABLE_HEADER, FirmwareVendor, FirmwareRevision
        self.boot_services = after_revision + 7 * p  # ConsoleInHandle ... RuntimeServices before it
        self.table_entries = after_revision + 8 * p
        self.configuration_table = after_revision + 9 * p
        self.configuration_entry = 16 + p  # EFI_GUID, VendorTable
        self.start_image = 24 + START_IMAGE * p
        self.loaded_image = p  # EFI_DEBUG_IMAGE_INFO_NORMAL: UINT32 ImageInfoType, then the pointer
        self.image_base = 8 * p  # EFI_LOADED_IMAGE_PROTOCOL: Revision ... LoadOptions before it

    def word(self, address):
        return struct.unpack(self.format, read(address, self.pointer))[0]


REWRITTEN = ("ImageBase", "CheckSum")  # the optional header's fields a loader may rewrite


def file_header(data, what):
    """(the Image of a PE image's headers; those headers from the signature
    to the end of the section table, the fields a loader may rewrite
    zeroed). A whole header tells images apart even where the writer stamps
    no hash of the image's bytes in TimeDateStamp."""
    try:
        image = pe.parse(data)
    except pe.ImageError as e:
        raise KavuError(f"{what}: {e}") from None
    return image, masked(data[image.at:image.end], image)


def masked(header, image):
    """Headers from the signature on, laid out as image's, with the fields a
    loader may rewrite zeroed."""
    header = bytearray(header)
    for name in REWRITTEN:
        at, size = image.optional_field(name)
        header[at - image.at:at - image.at + size] = bytes(size)
    return bytes(header)


def symbols_entry(path):
    """The address the symbol file gives the entry point: ImageBase plus
    AddressOfEntryPoint of a PE image, e_entry of an ELF one."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x7fELF":
        return struct.unpack_from("<Q" if data[4] == 2 else "<I", data, 24)[0]
    image, _ = file_header(data, path)
    return image.optional.ImageBase + image.optional.AddressOfEntryPoint


def system_table(layout, ram_start, ram_end):
    """The system table: by its EFI_SYSTEM_TABLE_POINTER (EDK II), the
    highest first; else the table itself, its header searched for from the
    top of RAM down, where U-Boot keeps its own data."""
    top = (ram_end - 1) // FOUR_MIB * FOUR_MIB
    for address in range(top, ram_start - 1, -FOUR_MIB):
        try:
            record = read(address, 16)
        except KavuError:
            continue
        if record[:8] != SIGNATURE:
            continue
        table, = struct.unpack_from("<Q", record, 8)
        if is_system_table(layout, table):
            return table
    unset = None  # a table whose BootServices the firmware has yet to fill in (U-Boot before its UEFI starts)
    for end in range(ram_end, max(ram_start, ram_end - SEARCHED), -CHUNK):
        try:
            chunk = read(end - CHUNK, CHUNK + 8)  # a header across the chunks' border is found too
        except KavuError:
            continue
        at = len(chunk)
        while (at := chunk.rfind(SIGNATURE, 0, at)) >= 0:
            if at % 8 == 0 and is_system_table(layout, end - CHUNK + at):
                return end - CHUNK + at
            if at % 8 == 0 and unset is None and is_system_table(layout, end - CHUNK + at, boot_services=False) and \
                    layout.word(end - CHUNK + at + layout.boot_services) == 0:
                unset = end - CHUNK + at
    if unset is not None:
        return unset
    raise KavuError(f"no EFI_SYSTEM_TABLE_POINTER on a 4 MiB boundary in {ram_start:#x}-{ram_end:#x} "
                    f"and no system table in the top {SEARCHED >> 20} MiB")


def is_system_table(layout, address, boot_services=True):
    """A system table's header (its size for this pointer size) whose
    BootServices has the boot services' signature."""
    try:
        header = read(address, 24)
        size, = struct.unpack_from("<I", header, 12)
        return header[:8] == SIGNATURE and size == layout.configuration_table + layout.pointer and \
            (not boot_services or read(layout.word(address + layout.boot_services), 8) == BOOT_SERVICES)
    except KavuError:
        return False


def debug_image_table(layout, table):
    """The EFI_DEBUG_IMAGE_INFO_TABLE's header, or None (U-Boot keeps none)."""
    entries = layout.word(table + layout.table_entries)
    configuration = layout.word(table + layout.configuration_table)
    for n in range(entries):
        entry = configuration + n * layout.configuration_entry
        if read(entry, 16) == DEBUG_IMAGE_INFO_TABLE_GUID:
            return layout.word(entry + 16)
    return None


def loaded_bases(layout, header):
    """ImageBase of each image in the EFI_DEBUG_IMAGE_INFO_TABLE."""
    size, = struct.unpack("<I", read(header + 4, 4))
    array = layout.word(header + 8)
    for n in range(size):
        normal = layout.word(array + n * layout.pointer)
        if normal == 0 or struct.unpack("<I", read(normal, 4))[0] != NORMAL:
            continue
        loaded = layout.word(normal + layout.loaded_image)
        if loaded:
            yield layout.word(loaded + layout.image_base)


# Where StartImage's first argument, the image handle, is when it is
# called, by gdb's name for each target's architecture.
ARGUMENT = {t["gdb"]: t["gdb_argument"] for t in targets.TARGETS.values()}


def handle_bases(layout, table, handle, nodes=64):
    """ImageBase of the EFI_LOADED_IMAGE_PROTOCOL on the image handle
    StartImage was given, without the firmware's handle layout: the records
    the handle leads to, pointer by pointer, are searched for that
    protocol's GUID followed by a pointer to an interface whose Revision and
    SystemTable are those of a loaded image (as in U-Boot's handler list)."""
    seen, queue = set(), [handle]
    while queue and len(seen) < nodes:
        node = queue.pop(0)
        if node in seen or node % layout.pointer:
            continue
        seen.add(node)
        try:
            record = read(node, 8 * layout.pointer + 16)
        except KavuError:
            continue
        at = record.find(LOADED_IMAGE_GUID)
        if at >= 0 and at + 16 + layout.pointer <= len(record):
            interface = struct.unpack_from(layout.format, record, at + 16)[0]
            try:
                if struct.unpack("<I", read(interface, 4))[0] == LOADED_IMAGE_REVISION and \
                        layout.word(interface + 2 * layout.pointer) == table:
                    yield layout.word(interface + layout.image_base)
            except KavuError:
                pass
        queue += [struct.unpack_from(layout.format, record, i)[0]
                  for i in range(0, len(record) - layout.pointer + 1, layout.pointer)]


def find_loaded(bases, expected, image):
    """The first of bases where the headers of image are, as expected."""
    for base in bases:
        try:
            if masked(read(base + image.at, len(expected)), image) == expected:
                return base
        except KavuError:
            continue
    return None


def arm_elf(path, folder):
    """The ELF that pe_elf writes for an ARM PE image, which gdb's BFD does
    not read, written in folder."""
    with open(path, "rb") as f:
        try:
            elf = pe_elf.elf_of(f.read())
        except (pe.ImageError, struct.error, ValueError, IndexError) as e:
            raise KavuError(f"{path}: {e}") from None
    out = os.path.join(folder, os.path.splitext(os.path.basename(path))[0] + ".elf")
    with open(out, "wb") as f:
        f.write(elf)
    return out


class KavuMain(gdb.Command):
    """kavu-main IMAGE SYMBOLS RAM_START RAM_END [READY]: run until the
    firmware starts IMAGE, load SYMBOLS where it was loaded, stop at main."""

    def __init__(self):
        super().__init__("kavu-main", gdb.COMMAND_RUNNING)

    def invoke(self, argument, from_tty):
        words = gdb.string_to_argv(argument)
        if len(words) not in (4, 5):
            raise gdb.GdbError("usage: kavu-main IMAGE SYMBOLS RAM_START RAM_END [READY]")
        try:
            self.run(words[0], words[1], int(words[2], 0), int(words[3], 0), words[4] if len(words) == 5 else None)
            return
        except (KavuError, gdb.error) as e:
            problem = str(e)
        except OSError as e:
            problem = f"{e.filename}: {e.strerror}"
        # No stop at main: nothing for the commands that follow to work on.
        gdb.write(f"kavu-main: {problem}\n", gdb.STDERR)
        gdb.execute("quit 1")

    def run(self, image, symbols, ram_start, ram_end, ready):
        with open(image, "rb") as f:
            loaded, expected = file_header(f.read(), image)
        layout = Layout(gdb.lookup_type("void").pointer().sizeof)
        architecture = gdb.selected_inferior().architecture().name()
        table = system_table(layout, ram_start, ram_end)
        if ready:
            open(ready, "w").close()
        if layout.word(table + layout.boot_services) == 0:
            # Runs on to where the firmware fills it in.
            kind = "unsigned int" if layout.pointer == 4 else "unsigned long long"
            gdb.execute(f"watch *({kind} *){table + layout.boot_services:#x}", to_string=True)
            watch = gdb.breakpoints()[-1]
            watch.silent = True
            while not is_system_table(layout, table):
                gdb.execute("continue", to_string=True)
                if not watch.is_valid() or watch.hit_count == 0:
                    raise KavuError("the machine stopped before the firmware set up its boot services")
            watch.delete()
        header = debug_image_table(layout, table)
        start_image = layout.word(layout.word(table + layout.boot_services) + layout.start_image)
        if architecture.startswith("arm"):
            start_image &= ~1  # bit 0 says Thumb; the code starts one lower
        gdb.execute(f"hbreak *{start_image:#x}", to_string=True)
        stop = gdb.breakpoints()[-1]
        stop.silent = True  # a firmware address without symbols: nothing to show
        base = None
        while base is None:
            gdb.execute("continue", to_string=True)
            pc = int(gdb.parse_and_eval("$pc"))
            if pc != start_image:
                raise KavuError(f"the machine stopped at {pc:#x}, not at StartImage ({start_image:#x})")
            if header is not None:
                bases = loaded_bases(layout, header)
            else:
                if architecture not in ARGUMENT:
                    raise KavuError(f"gdb's architecture {architecture} is no target's: where is StartImage's "
                                    "image handle?")
                handle = int(gdb.parse_and_eval(ARGUMENT[architecture])) & ((1 << (8 * layout.pointer)) - 1)
                bases = handle_bases(layout, table, handle)
            base = find_loaded(bases, expected, loaded)
        stop.delete()
        if architecture.startswith("arm") and not symbols.endswith(".elf"):
            # Beside READY: the caller removes that folder; else one of our own, left for gdb's lifetime.
            symbols = arm_elf(symbols, os.path.dirname(ready) if ready else tempfile.mkdtemp(prefix="kavu-gdb-"))
        entry = loaded.optional.AddressOfEntryPoint
        offset = (base + entry - symbols_entry(symbols)) % (1 << (8 * layout.pointer))
        # The main symbol file, so that gdb knows main: a backtrace ends there.
        gdb.execute(f"symbol-file {symbols} -o {offset:#x}", to_string=True)
        gdb.execute("set print symbol off", to_string=True)  # constants sit in .text, outside any function
        FramelessX86.image = (base, base + loaded.optional.SizeOfImage)
        gdb.write(f"kavu-main: {os.path.basename(image)} loaded at {base:#x}; symbols of {symbols} "
                  f"offset by {offset:#x}\n")
        gdb.execute("thbreak main", to_string=True)
        gdb.execute("continue")


# gdb's own x86 unwinder looks for frame pointers, which this code (-Os) has
# none of. Each function of the image opens its frame by pushing registers
# and subtracting from the stack pointer; on IA32 it also pushes a call's
# arguments and takes them off after it (cdecl). Following that from the
# function's start to the frame's pc gives the distance to the return
# address: the caller's pc and stack pointer, and where the registers pushed
# first were saved. The prologue is decoded from its bytes (X64 needs no
# more); the rest of an IA32 function through gdb's disassembler.
X86 = {"i386:x86-64": ("rip", "rsp", 8), "i386": ("eip", "esp", 4)}
REGISTERS = {8: ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                 "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"],
             4: ["eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"]}
PUSH = re.compile(r"push[lw]?\s")
POP = re.compile(r"pop[lw]?\s")
STACK_ADJUST = re.compile(r"(sub|add)[l]?\s+\$(0x[0-9a-f]+|\d+),%esp")


def prologue(code, width):
    """(stack depth, {register: depth where pushed}, length) of the pushes
    and the subtraction that open a function whose first bytes are code."""
    depth, saved, at = 0, {}, 0
    rex = 0x48 if width == 8 else None
    while at < len(code):
        b = code[at]
        if 0x50 <= b <= 0x57:  # push r
            depth += width
            saved[REGISTERS[width][b - 0x50]] = depth
            at += 1
        elif width == 8 and b == 0x41 and at + 1 < len(code) and 0x50 <= code[at + 1] <= 0x57:  # push r8-r15
            depth += width
            saved[REGISTERS[width][8 + code[at + 1] - 0x50]] = depth
            at += 2
        else:
            op = code[at + 1:at + 3] if rex is not None and b == rex else code[at:at + 2]
            skip = 1 if rex is not None and b == rex else 0
            if op == b"\x83\xec":  # sub $imm8, sp
                depth += code[at + skip + 2]
                at += skip + 3
            elif op == b"\x81\xec":  # sub $imm32, sp
                depth += struct.unpack_from("<I", code, at + skip + 2)[0]
                at += skip + 6
            break
    return depth, saved, at


class FrameId:
    def __init__(self, sp, pc):
        self.sp, self.pc = sp, pc


class FramelessX86(Unwinder):
    image = None  # (start, end) of the loaded image, once kavu-main found it

    def __init__(self):
        super().__init__("kavu-x86")

    def __call__(self, pending_frame):
        names = X86.get(pending_frame.architecture().name())
        if names is None or self.image is None:
            return None
        pc_name, sp_name, width = names
        pc = int(pending_frame.read_register(pc_name))
        if not self.image[0] <= pc < self.image[1]:
            return None
        block = gdb.current_progspace().block_for_pc(pc)
        while block is not None and block.function is None:
            block = block.superblock
        if block is None:
            return None
        inferior = gdb.selected_inferior()
        depth, saved, length = prologue(bytes(inferior.read_memory(block.start, min(32, pc - block.start))), width)
        if width == 4 and block.start + length < pc:
            for insn in pending_frame.architecture().disassemble(block.start + length, pc - 1):
                text = insn["asm"]
                if PUSH.match(text):
                    depth += width
                elif POP.match(text):
                    depth -= width
                elif m := STACK_ADJUST.match(text):
                    depth += int(m.group(2), 0) * (1 if m.group(1) == "sub" else -1)
        entry_sp = int(pending_frame.read_register(sp_name)) + depth  # where the return address is
        sp_type = pending_frame.read_register(sp_name).type
        pc_type = pending_frame.read_register(pc_name).type

        def word(address):
            return int.from_bytes(bytes(inferior.read_memory(address, width)), "little")

        info = pending_frame.create_unwind_info(FrameId(gdb.Value(entry_sp + width).cast(sp_type),
                                                        gdb.Value(block.start).cast(pc_type)))
        info.add_saved_register(pc_name, gdb.Value(word(entry_sp)).cast(pc_type))
        info.add_saved_register(sp_name, gdb.Value(entry_sp + width).cast(sp_type))
        for register, at in saved.items():
            value = pending_frame.read_register(register)
            info.add_saved_register(register, gdb.Value(word(entry_sp - at)).cast(value.type))
        return info


register_unwinder(None, FramelessX86(), replace=True)
KavuMain()

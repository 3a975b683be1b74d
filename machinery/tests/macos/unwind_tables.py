"""The unwind tables of a macOS arm64 image, read as libSystem's unwinder
reads them: the compact unwind table (__unwind_info) and, for the functions
whose entry there says so, the DWARF call frame information in __eh_frame.

A frame is a dict of Unicorn register ids to values, plus "pc".

    tables = UnwindTables(binary, read_u64, slide)
    entry = tables.entry(return_address - 1)  # function start, personality, LSDA
    frame = tables.caller(frame, entry)       # the caller's registers
"""
import struct

from unicorn import arm64_const as arm

from arm64_process import D, X


class UnwindError(Exception):
    """Unwind information missing where it is needed, or in a form not read here."""


class UnwindTables:
    def __init__(self, binary, read_u64, slide):
        """`binary` is the image (LIEF), `read_u64` reads the emulator's
        memory (for pointers the loader has fixed up), `slide` where the
        image lies."""
        self.info = bytes(binary.get_section("__unwind_info").content)
        self.eh_frame = EhFrame(binary.get_section("__eh_frame"), read_u64, slide)
        self.read_u64, self.slide = read_u64, slide

    def entry(self, address):
        """The __unwind_info entry for the code at `address`: its function's
        start, encoding, personality routine and LSDA (slid addresses)."""
        offset = address - self.slide
        info = self.info
        (_, common_at, common_count, personalities_at, _, index_at,
         index_count) = struct.unpack_from("<7I", info, 0)
        index = [struct.unpack_from("<III", info, index_at + 12 * i) for i in range(index_count)]
        level = max((i for i in range(index_count - 1) if index[i][0] <= offset), default=None)
        if level is None or offset >= index[-1][0]:
            raise UnwindError(f"no unwind information for image offset {offset:#x}")
        page = index[level][1]
        kind, = struct.unpack_from("<I", info, page)
        if kind == 2:               # UNWIND_SECOND_LEVEL_REGULAR: (function, encoding) pairs
            entries_at, count = struct.unpack_from("<HH", info, page + 4)
            entries = [struct.unpack_from("<II", info, page + entries_at + 8 * i) for i in range(count)]
        elif kind == 3:             # UNWIND_SECOND_LEVEL_COMPRESSED
            entries_at, count, encodings_at, _ = struct.unpack_from("<HHHH", info, page + 4)
            entries = []
            for i in range(count):
                packed, = struct.unpack_from("<I", info, page + entries_at + 4 * i)
                number = packed >> 24
                encoding = struct.unpack_from("<I", info, common_at + 4 * number)[0] if number < common_count \
                    else struct.unpack_from("<I", info, page + encodings_at + 4 * (number - common_count))[0]
                entries.append((index[level][0] + (packed & 0xFFFFFF), encoding))
        else:
            raise UnwindError(f"__unwind_info page kind {kind} unknown")
        start, encoding = max((e for e in entries if e[0] <= offset), key=lambda e: e[0])
        personality = 0
        if encoding >> 28 & 3:
            slot, = struct.unpack_from("<I", info, personalities_at + 4 * ((encoding >> 28 & 3) - 1))
            personality = self.read_u64(self.slide + slot)
        lsda = 0
        if encoding & 0x40000000:   # UNWIND_HAS_LSDA
            for at in range(index[level][2], index[level + 1][2], 8):
                function, data = struct.unpack_from("<II", info, at)
                if function == start:
                    lsda = self.slide + data
        entry = {"start": self.slide + start, "encoding": encoding, "personality": personality, "lsda": lsda}
        if encoding & 0x0F000000 == 0x03000000:  # UNWIND_ARM64_MODE_DWARF: the FDE at this offset of __eh_frame
            entry.update(self.eh_frame.entry(encoding & 0xFFFFFF, offset))
        return entry

    def caller(self, frame, entry):
        """The caller's registers, from an arm64 compact unwind encoding."""
        encoding, frame = entry["encoding"], dict(frame)
        mode = encoding & 0x0F000000
        if mode == 0x03000000:
            return self.eh_frame.step(frame, entry)
        if mode == 0x04000000:      # UNWIND_ARM64_MODE_FRAME: x29 and x30 saved at x29
            fp = frame[arm.UC_ARM64_REG_X29]
            saved_at, sp = fp - 8, fp + 16
            frame["pc"], frame[arm.UC_ARM64_REG_X29] = self.read_u64(fp + 8), self.read_u64(fp)
        elif mode == 0x02000000:    # UNWIND_ARM64_MODE_FRAMELESS: a leaf, lr still in x30
            size = 16 * (encoding >> 12 & 0xFFF)
            saved_at, sp = frame[arm.UC_ARM64_REG_SP] + size - 8, frame[arm.UC_ARM64_REG_SP] + size
            frame["pc"] = frame[arm.UC_ARM64_REG_X30]
        else:
            raise UnwindError(f"no unwind encoding for the function at {entry['start'] - self.slide:#x}")
        pairs = [(19, 20), (21, 22), (23, 24), (25, 26), (27, 28)]
        for bit, (first, second) in enumerate(pairs):
            if encoding & (1 << bit):
                frame[X[first]], frame[X[second]] = self.read_u64(saved_at), self.read_u64(saved_at - 8)
                saved_at -= 16
        for bit, first in enumerate((8, 10, 12, 14)):
            if encoding & (0x100 << bit):
                frame[D[first]], frame[D[first + 1]] = self.read_u64(saved_at), self.read_u64(saved_at - 8)
                saved_at -= 16
        frame[arm.UC_ARM64_REG_SP] = sp
        frame[arm.UC_ARM64_REG_X30] = frame["pc"]
        return frame


class EhFrame:
    """The DWARF call frame information in __eh_frame, for the functions whose
    compact unwind encoding points there: the rules at one address, and the
    caller's registers by those rules."""

    def __init__(self, section, read_u64, slide):
        # A library whose compact unwind encodings never point here has none.
        self.data = bytes(section.content) if section is not None else b""
        self.address = section.virtual_address if section is not None else 0
        self.read_u64, self.slide = read_u64, slide

    def entry(self, fde_offset, offset):
        """Personality, LSDA and the register rules at image offset `offset`."""
        data = self.data
        length, cie_pointer = struct.unpack_from("<II", data, fde_offset)
        cie_offset = fde_offset + 4 - cie_pointer
        cie = self._cie(cie_offset)
        at = fde_offset + 8
        start, at = self._pointer(at, cie["fde_encoding"])
        size, at = self._pointer(at, cie["fde_encoding"] & 0x0F)
        lsda = 0
        if cie["augmented"]:
            augmentation_size, at = _uleb(data, at)
            if cie["lsda_encoding"] is not None:
                lsda, _ = self._pointer(at, cie["lsda_encoding"])
            at += augmentation_size
        rules = self._run(cie["instructions"] + data[at:fde_offset + 4 + length], cie, start, offset)
        return {"start": self.slide + start, "personality": cie["personality"],
                "lsda": self.slide + lsda if lsda else 0, "rules": rules}

    def _cie(self, at):
        data = self.data
        length, = struct.unpack_from("<I", data, at)
        end = at + 4 + length
        at += 9  # length, CIE id, version
        augmentation = data[at:data.index(b"\0", at)].decode()
        at += len(augmentation) + 1
        code_alignment, at = _uleb(data, at)
        data_alignment, at = _sleb(data, at)
        return_register, at = _uleb(data, at)
        cie = {"augmented": augmentation.startswith("z"), "personality": 0, "lsda_encoding": None,
               "fde_encoding": 0, "code_alignment": code_alignment, "data_alignment": data_alignment,
               "return_register": return_register}
        if cie["augmented"]:
            size, at = _uleb(data, at)
            field = at
            for letter in augmentation[1:]:
                if letter == "R":
                    cie["fde_encoding"] = data[field]
                    field += 1
                elif letter == "L":
                    cie["lsda_encoding"] = data[field]
                    field += 1
                elif letter == "P":
                    personality, field = self._pointer(field + 1, data[field])
                    cie["personality"] = personality
                else:
                    raise UnwindError(f"CIE augmentation {augmentation!r} not supported")
            at += size
        cie["instructions"] = data[at:end]
        return cie

    def _pointer(self, at, encoding):
        """A DW_EH_PE-encoded pointer at offset `at` (unslid, but an indirect
        one is read through its slot in memory, so slid)."""
        form = encoding & 0x0F
        if form == 0x0B:
            value, size = struct.unpack_from("<i", self.data, at)[0], 4
        elif form == 0x03:
            value, size = struct.unpack_from("<I", self.data, at)[0], 4
        elif form in (0x00, 0x04, 0x0C):
            value, size = struct.unpack_from("<q", self.data, at)[0], 8
        else:
            raise UnwindError(f"pointer encoding {encoding:#x} not supported")
        if encoding & 0x70 == 0x10:
            value += self.address + at
        elif encoding & 0x70:
            raise UnwindError(f"pointer encoding {encoding:#x} not supported")
        if encoding & 0x80:
            return self.read_u64(self.slide + value), at + size
        return value, at + size

    def _run(self, program, cie, location, offset):
        """The CFA rule and the offset from the CFA where each register is
        saved, at image offset `offset`: the CIE's instructions, then the
        FDE's up to that address."""
        state = {"cfa": (31, 0), "saved": {}}
        self._execute(program[:len(cie["instructions"])], state, cie, location, offset, {})
        initial = dict(state["saved"])
        self._execute(program[len(cie["instructions"]):], state, cie, location, offset, initial)
        return dict(state, return_register=cie["return_register"])

    @staticmethod
    def _execute(program, state, cie, location, offset, initial):
        saved, remembered = state["saved"], []
        at = 0
        while at < len(program) and location <= offset:
            op = program[at]
            at += 1
            high, low = op & 0xC0, op & 0x3F
            if high == 0x40:                        # DW_CFA_advance_loc
                location += low * cie["code_alignment"]
            elif high == 0x80:                      # DW_CFA_offset
                factored, at = _uleb(program, at)
                saved[low] = factored * cie["data_alignment"]
            elif high == 0xC0 or op == 0x06:        # DW_CFA_restore, DW_CFA_restore_extended
                register = low
                if op == 0x06:
                    register, at = _uleb(program, at)
                if register in initial:
                    saved[register] = initial[register]
                else:
                    saved.pop(register, None)
            elif op == 0x00:                        # DW_CFA_nop
                pass
            elif op in (0x02, 0x03, 0x04):          # DW_CFA_advance_loc1, 2, 4
                width = {0x02: 1, 0x03: 2, 0x04: 4}[op]
                location += int.from_bytes(program[at:at + width], "little") * cie["code_alignment"]
                at += width
            elif op == 0x05:                        # DW_CFA_offset_extended
                register, at = _uleb(program, at)
                factored, at = _uleb(program, at)
                saved[register] = factored * cie["data_alignment"]
            elif op == 0x0A:                        # DW_CFA_remember_state
                remembered.append((dict(saved), state["cfa"]))
            elif op == 0x0B:                        # DW_CFA_restore_state
                restored, state["cfa"] = remembered.pop()
                saved.clear()
                saved.update(restored)
            elif op == 0x0C:                        # DW_CFA_def_cfa
                register, at = _uleb(program, at)
                cfa_offset, at = _uleb(program, at)
                state["cfa"] = (register, cfa_offset)
            elif op == 0x0D:                        # DW_CFA_def_cfa_register
                register, at = _uleb(program, at)
                state["cfa"] = (register, state["cfa"][1])
            elif op == 0x0E:                        # DW_CFA_def_cfa_offset
                cfa_offset, at = _uleb(program, at)
                state["cfa"] = (state["cfa"][0], cfa_offset)
            else:
                raise UnwindError(f"call frame instruction {op:#x} not supported")

    def step(self, frame, entry):
        rules, frame = entry["rules"], dict(frame)
        register, cfa_offset = rules["cfa"]
        cfa = frame[_dwarf_register(register)] + cfa_offset
        for number, offset in rules["saved"].items():
            frame[_dwarf_register(number)] = self.read_u64(cfa + offset)
        frame["pc"] = frame[_dwarf_register(rules["return_register"])]
        frame[arm.UC_ARM64_REG_SP] = cfa
        return frame


def _dwarf_register(number):
    # DWARF's arm64 numbers: x0-x30 are 0-30, sp 31, v0-v31 64-95.
    if number <= 30:
        return X[number]
    if number == 31:
        return arm.UC_ARM64_REG_SP
    if 64 <= number <= 95:
        return D[number - 64]
    raise UnwindError(f"DWARF register {number} unknown")


def _uleb(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def _sleb(data, at):
    value, end = _uleb(data, at)
    bits = 7 * (end - at)
    return (value - (1 << bits) if value >> (bits - 1) & 1 else value), end

"""The loader: what Apple's dyld does for one library. It maps the segments
at a non-zero slide with their protections, applies the fixups (classic
rebase and bind opcodes, or chained fixups), binds each import into the
libSystem stand-in, runs the initialisers (__mod_init_func or
__init_offsets), finds exports through the exports trie and gives each
thread-local variable its storage."""
import struct

import lief
import unicorn

from arm64_process import RET, RETURN_ADDRESS, SLIDE, STUBS, EmulationError, whole_pages
from libsystem_stub import DATA_IMPORTS


class MachOLoader:
    """The loader's part of Dylib, which gives it `uc`, `call`, the stub hook
    (`_on_stub`) and the memory accessors."""

    def _load(self, path):
        binary = lief.MachO.parse(path)
        if binary is None:
            raise EmulationError(f"{path}: not a Mach-O file")
        self.binary = binary.at(0)
        if self.binary.header.cpu_type != lief.MachO.Header.CPU_TYPE.ARM64:
            raise EmulationError(f"{path}: not an arm64 library")
        self._data_cells = {}       # data import -> its cell
        self._thread_block = None
        self._map_segments()
        self._rebase()
        self._bind_imports()

    def _map_segments(self):
        for segment in self.binary.segments:
            if segment.virtual_size == 0:
                continue
            size = whole_pages(segment.virtual_size)
            self.uc.mem_map(SLIDE + segment.virtual_address, size, _protection(segment.init_protection))
            self.uc.mem_write(SLIDE + segment.virtual_address, bytes(segment.content))

    def _rebase(self):
        for fixup in self.binary.relocations:
            if isinstance(fixup, lief.MachO.RelocationFixup):
                # A chained rebase: the file holds the chain, the fixup its target.
                self.write_u64(SLIDE + fixup.address, SLIDE + fixup.target)
            elif isinstance(fixup, lief.MachO.RelocationDyld):
                if fixup.type != lief.MachO.DyldInfo.REBASE_TYPE.POINTER or fixup.size != 64:
                    raise EmulationError(f"rebase at {fixup.address:#x}: type {fixup.type} not supported")
                self.write_u64(SLIDE + fixup.address, self.read_u64(SLIDE + fixup.address) + SLIDE)
            else:
                raise EmulationError(f"fixup {fixup} of an unknown kind")

    def _bind_imports(self):
        stubs = {}
        for binding in self.binary.bindings:
            name = binding.symbol.name
            if binding.has_library and binding.library.name != "/usr/lib/libSystem.B.dylib":
                raise EmulationError(f"{name} is bound to {binding.library.name}, not libSystem")
            if name in DATA_IMPORTS:
                if name not in self._data_cells:
                    self._data_cells[name] = DATA_IMPORTS[name](self)
                target = self._data_cells[name]
            else:
                # A function, or data with no stand-in: its stub cannot be
                # read, so a read of it as data names it.
                target = stubs.setdefault(name, STUBS + 4 * len(stubs))
            self.write_u64(SLIDE + binding.address, target + binding.addend)
        self._stub_names = {address: name for name, address in stubs.items()}
        self.uc.mem_map(STUBS, 0x1000_0000, unicorn.UC_PROT_EXEC)
        self.uc.mem_write(STUBS, RET * len(stubs))
        self.uc.mem_write(RETURN_ADDRESS, RET)
        self.uc.hook_add(unicorn.UC_HOOK_CODE, self._on_stub, begin=STUBS, end=STUBS + 4 * len(stubs))
        for segment in self.binary.segments:
            # What dyld makes read-only once the fixups are in (SG_READ_ONLY).
            if segment.flags & 0x10:
                self.uc.mem_protect(SLIDE + segment.virtual_address,
                                    whole_pages(segment.virtual_size), unicorn.UC_PROT_READ)

    def _run_initialisers(self):
        argv = self.allocate_data(8 * 4)  # argv, envp, apple: each an empty list
        program_vars = self.allocate_data(8 * 5)
        for section in self.binary.sections:
            if section.type == lief.MachO.Section.TYPE.MOD_INIT_FUNC_POINTERS:
                count = section.size // 8
                addresses = [self.read_u64(SLIDE + section.virtual_address + 8 * i) for i in range(count)]
            elif section.type == lief.MachO.Section.TYPE.INIT_FUNC_OFFSETS:
                count = section.size // 4
                addresses = [SLIDE + struct.unpack_from("<I", self.uc.mem_read(
                    SLIDE + section.virtual_address + 4 * i, 4))[0] for i in range(count)]
            else:
                continue
            for address in addresses:
                self.call(address, 0, argv, argv + 8, argv + 16, program_vars)

    def export(self, name):
        """The slid address of `name` (with its leading underscore), found
        through the exports trie as dyld finds it."""
        trie = self.binary.dyld_exports_trie if self.binary.has_dyld_exports_trie else self.binary.dyld_info
        for info in trie.exports:
            if info.symbol.name == name:
                if info.flags & 0x18:  # re-exports and stub-and-resolver entries
                    raise EmulationError(f"{name}: export kind {info.flags:#x} not supported")
                return SLIDE + info.address
        raise EmulationError(f"{name}: not in the exports trie")

    def thread_variable(self, descriptor):
        """Apple's thread-local variables: each descriptor in __thread_vars
        holds a thunk (bound to _tlv_bootstrap), a key and the variable's
        offset in the image's thread-local template. One thread here: one
        copy of the template, made at first use."""
        if self._thread_block is None:
            sections = [s for s in self.binary.sections if s.type in (
                lief.MachO.Section.TYPE.THREAD_LOCAL_REGULAR, lief.MachO.Section.TYPE.THREAD_LOCAL_ZEROFILL)]
            start = min(s.virtual_address for s in sections)
            end = max(s.virtual_address + s.size for s in sections)
            self._thread_block = self.allocate_data(end - start)
            for s in sections:
                if s.type == lief.MachO.Section.TYPE.THREAD_LOCAL_REGULAR:
                    self.uc.mem_write(self._thread_block + s.virtual_address - start, bytes(s.content))
        return self._thread_block + self.read_u64(descriptor + 16)


def _protection(vm_prot):
    return ((unicorn.UC_PROT_READ if vm_prot & 1 else 0) | (unicorn.UC_PROT_WRITE if vm_prot & 2 else 0) |
            (unicorn.UC_PROT_EXEC if vm_prot & 4 else 0))

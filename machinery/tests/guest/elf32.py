"""A guest program's ELF file (32-bit, big-endian) as the tests read and
damage it: the header, program and section headers and symbols, each
field readable and writable in place."""
import struct

HEADER = struct.Struct(">16sHHIIIIIHHHHHH")
HEADER_FIELDS = ("ident", "type", "machine", "version", "entry", "phoff", "shoff", "flags",
                 "ehsize", "phentsize", "phnum", "shentsize", "shnum", "shstrndx")
SEGMENT = struct.Struct(">IIIIIIII")
SEGMENT_FIELDS = ("type", "offset", "vaddr", "paddr", "filesz", "memsz", "flags", "align")
SECTION = struct.Struct(">IIIIIIIIII")
SECTION_FIELDS = ("name", "type", "flags", "addr", "offset", "size", "link", "info", "addralign",
                  "entsize")
SYMBOL = struct.Struct(">IIIBBH")
SYMBOL_FIELDS = ("name", "value", "size", "info", "other", "shndx")

PT_LOAD = 1
STB_GLOBAL = 1
STT_NOTYPE, STT_OBJECT, STT_FUNC = 0, 1, 2


class Record:
    """One structure at `offset` in `data`; its fields are attributes."""

    def __init__(self, data, offset, layout, fields):
        object.__setattr__(self, "_where", (data, offset, layout, fields))

    def _values(self):
        data, offset, layout, _ = self._where
        return list(layout.unpack_from(data, offset))

    def __getattr__(self, name):
        return self._values()[self._where[3].index(name)]

    def __setattr__(self, name, value):
        data, offset, layout, fields = self._where
        values = self._values()
        values[fields.index(name)] = value
        layout.pack_into(data, offset, *values)


class Elf32:
    def __init__(self, path):
        with open(path, "rb") as file:
            self.data = bytearray(file.read())
        self.header = Record(self.data, 0, HEADER, HEADER_FIELDS)
        h = self.header
        self.segments = [Record(self.data, h.phoff + i * h.phentsize, SEGMENT, SEGMENT_FIELDS)
                         for i in range(h.phnum)]
        self.sections = [Record(self.data, h.shoff + i * h.shentsize, SECTION, SECTION_FIELDS)
                         for i in range(h.shnum)]
        names = self.sections[h.shstrndx]
        self.section_names = [self._string(names, s.name) for s in self.sections]

    def _string(self, table, offset):
        start = table.offset + offset
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        return self.sections[self.section_names.index(name)]

    def index_of(self, name):
        return self.section_names.index(name)

    def symbols(self):
        """The symbol table's entries, each with its `name_text`."""
        table = self.section(".symtab")
        strings = self.sections[table.link]
        result = []
        for i in range(table.size // SYMBOL.size):
            symbol = Record(self.data, table.offset + i * SYMBOL.size, SYMBOL, SYMBOL_FIELDS)
            object.__setattr__(symbol, "name_text", self._string(strings, symbol.name))
            result.append(symbol)
        return result

    def symbol(self, name):
        return next(s for s in self.symbols() if s.name_text == name)

    def word_at(self, address):
        """The 32-bit word at guest address `address`, from the segment
        that loads it."""
        for segment in self.segments:
            if segment.type == PT_LOAD and segment.vaddr <= address < segment.vaddr + segment.filesz:
                return struct.unpack_from(">I", self.data, segment.offset + address - segment.vaddr)[0]
        raise KeyError(hex(address))

    def write(self, path):
        with open(path, "wb") as file:
            file.write(self.data)

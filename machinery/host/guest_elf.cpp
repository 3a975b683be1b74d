// The guest program's ELF file, read from memory by this reader of our own:
// the programs are small static big-endian ELF32 files, and every platform
// velkor-host runs on reads them alike. Every piece of metadata the run
// depends on is checked, and a defect stops the load with one line: a
// program that loads runs as its file says.
#include "guest_elf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {
namespace {

// The ELF constants the loader reads (the System V ABI and its MIPS
// supplement).
constexpr uint8_t kElfMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr uint8_t kClass32 = 1;
constexpr uint8_t kBigEndian = 2;
constexpr uint16_t kTypeExecutable = 2;
constexpr uint16_t kMachineMips = 8;
constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSectionCode = 1;  // SHT_PROGBITS
constexpr uint32_t kSectionSymbols = 2;
constexpr uint32_t kSectionStrings = 3;
constexpr uint32_t kSectionZeros = 8;  // SHT_NOBITS
constexpr uint32_t kSectionAllocated = 2;
constexpr uint32_t kSectionExecutable = 4;
constexpr uint16_t kIndexUndefined = 0;
constexpr uint16_t kIndexAbsolute = 0xfff1;
constexpr uint16_t kIndexCommon = 0xfff2;
constexpr int kSymbolFunction = 2;
constexpr int kSymbolNoType = 0;
constexpr int kBindLocal = 0;
// The sizes of the 32-bit header, program header, section header and symbol.
constexpr size_t kHeaderSize = 52;
constexpr size_t kSegmentEntrySize = 32;
constexpr size_t kSectionEntrySize = 40;
constexpr size_t kSymbolSize = 16;

// e_flags of a MIPS ELF file.
constexpr uint32_t kFlagsArch = 0xf0000000u;
constexpr uint32_t kFlagsArch3 = 0x20000000u;
constexpr uint32_t kFlagsAbi = 0x0000f000u;
constexpr uint32_t kFlagsAbiO32 = 0x00001000u;
constexpr uint32_t kFlagsAbi2 = 0x00000020u;  // n32

constexpr const char* kImportsSection = ".extlib_imports";
// What EXTLIB_IMPORT's stub takes (jr ra and its delay slot), for a stub
// whose symbol gives no size.
constexpr uint32_t kStubSize = 8;

// Whether [address, address + size) lies inside [begin, begin + length).
bool inside(uint64_t address, uint64_t size, uint64_t begin, uint64_t length) {
    return address >= begin && size <= length && address - begin <= length - size;
}

struct SegmentHeader {
    uint32_t type, offset, vaddr, filesz, memsz;
};
struct SectionHeader {
    uint32_t name, type, flags, addr, offset, size, link, entsize;
};
struct Symbol {
    uint32_t name, value, size;
    uint8_t info;
    uint16_t shndx;
};

// The ELF file's bytes, read as its big-endian 32-bit structures. Every read
// is checked against the file's end, and a defect fails the load.
class ElfFile {
 public:
    ElfFile(std::span<const uint8_t> file, const std::string& path) : path_(path), bytes_(file) {
        if (file.size() < kHeaderSize || !std::equal(kElfMagic, kElfMagic + 4, file.begin())) {
            throw HostError(path + " is not an ELF file");
        }
    }

    size_t size() const { return bytes_.size(); }
    uint8_t byte(size_t offset) const { return bytes_[offset]; }
    uint16_t half(size_t offset) const {
        return static_cast<uint16_t>(bytes_[offset] << 8 | bytes_[offset + 1]);
    }
    uint32_t word(size_t offset) const { return uint32_t{half(offset)} << 16 | half(offset + 2); }

    // Whether `count` entries of `entry_size` bytes from `offset` lie in the file.
    bool holds(uint64_t offset, uint64_t count, uint64_t entry_size) const {
        return count <= size() / entry_size && inside(offset, count * entry_size, 0, size());
    }

    SegmentHeader segment(size_t at) const {
        return {word(at), word(at + 4), word(at + 8), word(at + 16), word(at + 20)};
    }
    SectionHeader section(size_t at) const {
        return {word(at),      word(at + 4),  word(at + 8),  word(at + 12),
                word(at + 16), word(at + 20), word(at + 24), word(at + 36)};
    }
    Symbol symbol(size_t at) const {
        return {word(at), word(at + 4), word(at + 8), byte(at + 12), half(at + 14)};
    }

    // The zero-terminated name at `offset` in the string table `table`, or
    // nothing when it does not end inside the table.
    std::optional<std::string> name(const SectionHeader& table, uint32_t offset) const {
        if (offset >= table.size) {
            return std::nullopt;
        }
        const auto* start = bytes_.data() + table.offset + offset;
        const auto* end = std::find(start, bytes_.data() + table.offset + table.size, uint8_t{0});
        if (end == bytes_.data() + table.offset + table.size) {
            return std::nullopt;
        }
        return std::string(start, end);
    }

    // Whether `table` is a string table whose bytes lie in the file.
    bool is_string_table(const SectionHeader& table) const {
        return table.type == kSectionStrings && inside(table.offset, table.size, 0, size());
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw HostError("guest program " + path_ + ": " + why);
    }

 private:
    std::string path_;
    std::span<const uint8_t> bytes_;
};

// Whether [address, address + size) lies in one loaded segment's contents
// (the part read from the file).
bool in_loaded_contents(const GuestProgram& program, uint64_t address, uint64_t size) {
    return std::any_of(program.segments.begin(), program.segments.end(),
                       [&](const GuestSegment& segment) {
                           return inside(address, size, segment.address, segment.file_size);
                       });
}

// The header's tables: where the program and section headers lie, and
// which section holds the sections' names.
struct Tables {
    uint32_t segments_offset = 0;
    size_t segment_count = 0;
    uint32_t sections_offset = 0;
    size_t section_count = 0;
    size_t names_index = 0;
};

Tables read_header(const ElfFile& file, GuestProgram& program) {
    if (file.byte(4) != kClass32 || file.byte(5) != kBigEndian || file.half(18) != kMachineMips) {
        file.fail("not a 32-bit big-endian MIPS ELF file");
    }
    if (file.half(16) != kTypeExecutable) {
        file.fail("not an executable (link it with machinery/guest/guest.ld)");
    }
    const uint32_t flags = file.word(36);
    if ((flags & kFlagsAbi2) != 0 ||
        ((flags & kFlagsAbi) != 0 && (flags & kFlagsAbi) != kFlagsAbiO32)) {
        file.fail("not built for the o32 ABI (-mabi=32)");
    }
    if ((flags & kFlagsArch) > kFlagsArch3) {
        file.fail("built for an instruction set beyond MIPS III (use -march=mips3 or lower)");
    }
    program.entry = file.word(24);

    Tables tables{file.word(28), file.half(44), file.word(32), file.half(48), file.half(50)};
    if (tables.segment_count != 0 &&
        (file.half(42) != kSegmentEntrySize ||
         !file.holds(tables.segments_offset, tables.segment_count, kSegmentEntrySize))) {
        file.fail("its program headers (" + std::to_string(tables.segment_count) + " at " +
                  std::to_string(tables.segments_offset) + ") are not " +
                  std::to_string(kSegmentEntrySize) + "-byte entries inside the file");
    }
    // No section headers, or more than the header can count (their number
    // then in section 0, which a guest program never needs): none to read.
    if (tables.sections_offset == 0) {
        tables.section_count = 0;
    }
    if (tables.section_count != 0 &&
        (file.half(46) != kSectionEntrySize ||
         !file.holds(tables.sections_offset, tables.section_count, kSectionEntrySize))) {
        file.fail("its section headers (" + std::to_string(tables.section_count) + " at " +
                  std::to_string(tables.sections_offset) + ") are not " +
                  std::to_string(kSectionEntrySize) + "-byte entries inside the file");
    }
    return tables;
}

void read_segments(const ElfFile& file, const Tables& tables, size_t memory_size,
                   GuestProgram& program) {
    for (size_t i = 0; i < tables.segment_count; ++i) {
        const SegmentHeader segment = file.segment(tables.segments_offset + i * kSegmentEntrySize);
        if (segment.type != kSegmentLoad || segment.memsz == 0) {
            continue;
        }
        if (!inside(segment.vaddr, segment.memsz, velkor_guest_memory_base, memory_size)) {
            file.fail("a segment at " + hex(segment.vaddr) + " of " +
                      std::to_string(segment.memsz) + " bytes lies outside the " +
                      std::to_string(memory_size) + " bytes of guest memory from " +
                      hex(velkor_guest_memory_base));
        }
        if (segment.filesz > segment.memsz ||
            !inside(segment.offset, segment.filesz, 0, file.size())) {
            file.fail("the segment at " + hex(segment.vaddr) +
                      " has a size or file offset out of range");
        }
        program.segments.push_back({segment.vaddr, segment.memsz, segment.offset, segment.filesz});
    }
    if (program.segments.empty()) {
        file.fail("it has no loadable segment, so nothing to run");
    }
    std::vector<GuestSegment> by_address = program.segments;
    std::sort(by_address.begin(), by_address.end(),
              [](const GuestSegment& a, const GuestSegment& b) { return a.address < b.address; });
    for (size_t i = 1; i < by_address.size(); ++i) {
        const GuestSegment& before = by_address[i - 1];
        if (by_address[i].address - before.address < before.memory_size) {
            file.fail("the segments at " + hex(before.address) + " and " +
                      hex(by_address[i].address) + " overlap");
        }
    }
    if (!in_loaded_contents(program, program.entry, 4)) {
        file.fail("its entry point " + hex(program.entry) +
                  " lies in no loadable segment's contents");
    }
}

// A section's header and its index.
struct Section {
    SectionHeader header{};
    size_t index = 0;
};

// Checks that an allocated section of code, data or zeros lies where a
// loadable segment puts it: its contents at the same place in the file as
// in memory, its zeros past the segment's contents. A damaged segment
// header (its offset, sizes or address) fails this for the sections it
// held.
void check_section_placement(const ElfFile& file, const GuestProgram& program,
                             const SectionHeader& header, const std::string& name) {
    const bool zeros = header.type == kSectionZeros;
    if ((header.flags & kSectionAllocated) == 0 || header.size == 0 ||
        (header.type != kSectionCode && !zeros)) {
        return;
    }
    const bool placed = std::any_of(
        program.segments.begin(), program.segments.end(), [&](const GuestSegment& segment) {
            if (zeros) {
                return inside(header.addr, header.size, segment.address + segment.file_size,
                              segment.memory_size - segment.file_size);
            }
            return inside(header.addr, header.size, segment.address, segment.file_size) &&
                   header.offset - segment.file_offset == header.addr - segment.address;
        });
    if (!placed) {
        file.fail("section " + printable(name) + " (" + hex(header.addr) + ", " +
                  std::to_string(header.size) + " bytes) is not where a loadable segment " +
                  (zeros ? "puts its zeros" : "loads it from the file"));
    }
}

SectionHeader section_header(const ElfFile& file, const Tables& tables, size_t index) {
    return file.section(tables.sections_offset + index * kSectionEntrySize);
}

// Finds .extlib_imports and the symbol table, checking each section's
// placement; every section's name must be readable, since any of them
// could be the imports.
void find_sections(const ElfFile& file, const Tables& tables, const GuestProgram& program,
                   std::optional<Section>& imports, Section& symbols) {
    if (tables.section_count == 0) {
        file.fail("no symbol table, so no imports can be found (do not strip it)");
    }
    if (tables.names_index >= tables.section_count ||
        !file.is_string_table(section_header(file, tables, tables.names_index))) {
        file.fail("its section-name table (section " + std::to_string(tables.names_index) + " of " +
                  std::to_string(tables.section_count) + ") is not a string table inside the file");
    }
    const SectionHeader names = section_header(file, tables, tables.names_index);
    bool have_symbols = false;
    for (size_t index = 1; index < tables.section_count; ++index) {
        const Section section{section_header(file, tables, index), index};
        const std::optional<std::string> name = file.name(names, section.header.name);
        if (!name) {
            file.fail("the name of section " + std::to_string(index) +
                      " lies outside the section-name table (section " +
                      std::to_string(tables.names_index) + ")");
        }
        check_section_placement(file, program, section.header, *name);
        if (*name == kImportsSection) {
            if (imports) {
                file.fail(std::string("it has two sections named ") + kImportsSection);
            }
            imports = section;
        } else if (section.header.type == kSectionSymbols) {
            if (have_symbols) {
                file.fail("it has two symbol tables");
            }
            symbols = section;
            have_symbols = true;
        }
    }
    if (!have_symbols) {
        file.fail("no symbol table, so no imports can be found (do not strip it)");
    }
}

// Checks that the import stubs' section is code the program loads.
void check_imports_section(const ElfFile& file, const Section& imports, GuestProgram& program) {
    const SectionHeader& header = imports.header;
    const std::string where = std::string(kImportsSection) + " (" + hex(header.addr) + ", " +
                              std::to_string(header.size) + " bytes)";
    if (header.type != kSectionCode || (header.flags & kSectionExecutable) == 0 ||
        !in_loaded_contents(program, header.addr, header.size)) {
        file.fail(where + " is not code inside a loadable segment");
    }
    program.imports_begin = header.addr;
    program.imports_end = header.addr + header.size;
}

void read_symbols(const ElfFile& file, const Tables& tables, const Section& symbols,
                  const std::optional<Section>& imports, GuestProgram& program) {
    const SectionHeader& header = symbols.header;
    if (header.link == 0 || header.link >= tables.section_count ||
        section_header(file, tables, header.link).type != kSectionStrings) {
        file.fail("the symbol table's link (" + std::to_string(header.link) +
                  ") is not a string table");
    }
    const SectionHeader names = section_header(file, tables, header.link);
    if (header.entsize != kSymbolSize || header.size % kSymbolSize != 0) {
        file.fail("the symbol table's size (" + std::to_string(header.size) +
                  " bytes, entries of " + std::to_string(header.entsize) +
                  ") is not a whole number of " + std::to_string(kSymbolSize) + "-byte symbols");
    }
    if (!inside(header.offset, header.size, 0, file.size())) {
        file.fail("the symbol table is cut short or unreadable");
    }
    const size_t count = header.size / kSymbolSize;
    for (size_t i = 0; i < count; ++i) {
        const Symbol symbol = file.symbol(header.offset + i * kSymbolSize);
        const std::optional<std::string> name =
            file.is_string_table(names) ? file.name(names, symbol.name) : std::nullopt;
        if (!name) {
            file.fail("the name of symbol " + std::to_string(i) + " lies outside its string table");
        }
        const size_t index = symbol.shndx;
        if (index != kIndexUndefined && index != kIndexAbsolute && index != kIndexCommon &&
            index >= tables.section_count) {
            file.fail("symbol " + printable(*name) + "'s section index " + std::to_string(index) +
                      " names no section (the file has " + std::to_string(tables.section_count) +
                      ")");
        }
        const uint32_t address = symbol.value;
        const int type = symbol.info & 0xf;
        if (*name == "_gp") {
            program.gp = address;
        }
        const bool in_imports = imports && index == imports->index;
        if (type == kSymbolFunction && index != kIndexUndefined && !in_imports) {
            // An import's stub keeps its name even if a function claims its
            // address.
            program.functions.emplace(address, GuestFunction{*name, symbol.size});
        }
        if (!in_imports || symbol.info >> 4 == kBindLocal) {
            continue;
        }
        // Every global symbol in .extlib_imports is an import stub.
        if (type != kSymbolFunction && type != kSymbolNoType) {
            file.fail(printable(*name) + " in " + kImportsSection +
                      " is not a function: only import stubs (EXTLIB_IMPORT) belong there");
        }
        const uint32_t size = symbol.size != 0 ? symbol.size : kStubSize;
        if (name->empty() || address % 4 != 0 ||
            !inside(address, size, program.imports_begin,
                    program.imports_end - program.imports_begin)) {
            file.fail("the import stub " + printable(*name) + " at " + hex(address) +
                      " lies outside " + kImportsSection + " or is misaligned");
        }
        const auto [at, added] = program.imports.emplace(address, *name);
        if (!added && at->second != *name) {
            file.fail("imports " + printable(at->second) + " and " + printable(*name) +
                      " share the address " + hex(address));
        }
        program.functions[address] = {*name, size};
    }
}

}  // namespace

const std::string* GuestProgram::function_at(uint32_t address) const {
    auto after = functions.upper_bound(address);
    if (after == functions.begin()) {
        return nullptr;
    }
    const auto& [start, function] = *std::prev(after);
    // A function without a size reaches up to the next one.
    const bool inside_it = function.size != 0 ? address - start < function.size
                                              : after != functions.end() || address == start;
    return inside_it ? &function.name : nullptr;
}

GuestProgram read_guest_program(std::span<const uint8_t> file, const std::string& path,
                                size_t memory_size) {
    const ElfFile elf(file, path);
    GuestProgram program;
    const Tables tables = read_header(elf, program);
    read_segments(elf, tables, memory_size, program);
    std::optional<Section> imports;
    Section symbols;
    find_sections(elf, tables, program, imports, symbols);
    if (imports) {
        check_imports_section(elf, *imports, program);
    }
    read_symbols(elf, tables, symbols, imports, program);
    return program;
}

void load_guest_program(const GuestProgram& program, std::span<const uint8_t> file,
                        std::span<uint8_t> image) {
    for (const GuestSegment& segment : program.segments) {
        std::memcpy(image.data() + (segment.address - velkor_guest_memory_base),
                    file.data() + segment.file_offset, segment.file_size);
    }
}

std::optional<std::vector<uint8_t>> read_guest_file(const std::string& path, uint64_t limit,
                                                    const std::atomic<int>& stop) {
    const auto too_large = [&](const std::string& size) {
        return HostError("guest program " + path + " is " + size + " than the " +
                         std::to_string(limit) + " bytes a program may take (guest memory's " +
                         std::to_string(limit - kUnloadedAllowance) + " and " +
                         std::to_string(kUnloadedAllowance >> 20) +
                         " MiB for sections that are not loaded)");
    };
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        throw HostError("guest program " + path + " is a directory");
    }
    const uintmax_t size = std::filesystem::file_size(path, error);  // none for a device
    if (!error && size > limit) {
        throw too_large(std::to_string(size) + " bytes, larger");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw HostError("cannot open guest program " + path + ": " + std::strerror(errno));
    }
    // A piece at a time, so that a stop signal is seen and a device or pipe
    // is cut off at the limit.
    constexpr size_t kPiece = size_t{1} << 20;
    std::vector<uint8_t> bytes;
    while (in) {
        if (stop.load() != 0) {
            return std::nullopt;
        }
        const size_t before = bytes.size();
        bytes.resize(before + kPiece);
        in.read(reinterpret_cast<char*>(bytes.data() + before), kPiece);
        bytes.resize(before + static_cast<size_t>(in.gcount()));
        if (bytes.size() > limit) {
            throw too_large("larger");
        }
    }
    if (in.bad()) {
        throw HostError("cannot read guest program " + path);
    }
    return bytes;
}

}  // namespace velkor_host

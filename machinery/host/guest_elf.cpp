// The guest program's ELF file, read with libelf from memory. Every piece of
// metadata the run depends on is checked, and a defect stops the load with
// one line: a program that loads runs as its file says.
#include "guest_elf.h"

#include <gelf.h>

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

// e_flags of a MIPS ELF file.
constexpr uint32_t kFlagsArch = 0xf0000000u;
constexpr uint32_t kFlagsAbi = 0x0000f000u;
constexpr uint32_t kFlagsAbiO32 = 0x00001000u;
constexpr uint32_t kFlagsAbi2 = 0x00000020u;  // n32

constexpr const char* kImportsSection = ".extlib_imports";
// What EXTLIB_IMPORT's stub takes (jr ra and its delay slot), for a stub
// whose symbol gives no size.
constexpr uint32_t kStubSize = 8;

// The ELF file, open for reading with libelf.
class ElfFile {
 public:
    ElfFile(std::span<const uint8_t> file, const std::string& path)
        : path_(path), bytes_(file.begin(), file.end()) {
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw HostError(std::string("libelf: ") + elf_errmsg(-1));
        }
        elf_ = elf_memory(bytes_.data(), bytes_.size());
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
            elf_end(elf_);
            throw HostError(path + " is not an ELF file");
        }
    }
    ~ElfFile() { elf_end(elf_); }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    Elf* get() const { return elf_; }

    [[noreturn]] void fail(const std::string& why) const {
        throw HostError("guest program " + path_ + ": " + why);
    }
    [[noreturn]] void fail_libelf(const std::string& why) const {
        fail(why + " (" + elf_errmsg(-1) + ")");
    }

 private:
    std::string path_;
    std::vector<char> bytes_;  // libelf reads from here, and may not write
    Elf* elf_ = nullptr;
};

// Whether [address, address + size) lies inside [begin, begin + length).
bool inside(uint64_t address, uint64_t size, uint64_t begin, uint64_t length) {
    return address >= begin && size <= length && address - begin <= length - size;
}

// Whether [address, address + size) lies in one loaded segment's contents
// (the part read from the file).
bool in_loaded_contents(const GuestProgram& program, uint64_t address, uint64_t size) {
    return std::any_of(program.segments.begin(), program.segments.end(),
                       [&](const GuestSegment& segment) {
                           return inside(address, size, segment.address, segment.file_size);
                       });
}

void read_header(const ElfFile& file, GuestProgram& program) {
    GElf_Ehdr header;
    if (gelf_getehdr(file.get(), &header) == nullptr) {
        file.fail_libelf("unreadable ELF header");
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2MSB ||
        header.e_machine != EM_MIPS) {
        file.fail("not a 32-bit big-endian MIPS ELF file");
    }
    if (header.e_type != ET_EXEC) {
        file.fail("not an executable (link it with machinery/guest/guest.ld)");
    }
    const uint32_t flags = header.e_flags;
    if ((flags & kFlagsAbi2) != 0 ||
        ((flags & kFlagsAbi) != 0 && (flags & kFlagsAbi) != kFlagsAbiO32)) {
        file.fail("not built for the o32 ABI (-mabi=32)");
    }
    if ((flags & kFlagsArch) > EF_MIPS_ARCH_3) {
        file.fail("built for an instruction set beyond MIPS III (use -march=mips3 or lower)");
    }
    program.entry = static_cast<uint32_t>(header.e_entry);
}

void read_segments(const ElfFile& file, size_t file_size, size_t memory_size,
                   GuestProgram& program) {
    size_t count = 0;
    if (elf_getphdrnum(file.get(), &count) != 0) {
        file.fail_libelf("unreadable program headers");
    }
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(file.get(), static_cast<int>(i), &segment) == nullptr) {
            file.fail_libelf("unreadable program header " + std::to_string(i));
        }
        if (segment.p_type != PT_LOAD || segment.p_memsz == 0) {
            continue;
        }
        if (!inside(segment.p_vaddr, segment.p_memsz, velkor_guest_memory_base, memory_size)) {
            file.fail("a segment at " + hex(segment.p_vaddr) + " of " +
                      std::to_string(segment.p_memsz) + " bytes lies outside the " +
                      std::to_string(memory_size) + " bytes of guest memory from " +
                      hex(velkor_guest_memory_base));
        }
        if (segment.p_filesz > segment.p_memsz ||
            !inside(segment.p_offset, segment.p_filesz, 0, file_size)) {
            file.fail("the segment at " + hex(segment.p_vaddr) +
                      " has a size or file offset out of range");
        }
        program.segments.push_back(
            {static_cast<uint32_t>(segment.p_vaddr), static_cast<uint32_t>(segment.p_memsz),
             static_cast<size_t>(segment.p_offset), static_cast<uint32_t>(segment.p_filesz)});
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

// A section's header, its index and its name.
struct Section {
    Elf_Scn* scn = nullptr;
    GElf_Shdr header{};
    size_t index = 0;
};

// Checks that an allocated section of code, data or zeros lies where a
// loadable segment puts it: its contents at the same place in the file as
// in memory, its zeros past the segment's contents. A damaged segment
// header (its offset, sizes or address) fails this for the sections it
// held.
void check_section_placement(const ElfFile& file, const GuestProgram& program,
                             const Section& section, const char* name) {
    const GElf_Shdr& header = section.header;
    const bool zeros = header.sh_type == SHT_NOBITS;
    if ((header.sh_flags & SHF_ALLOC) == 0 || header.sh_size == 0 ||
        (header.sh_type != SHT_PROGBITS && !zeros)) {
        return;
    }
    const bool placed = std::any_of(
        program.segments.begin(), program.segments.end(), [&](const GuestSegment& segment) {
            if (zeros) {
                return inside(header.sh_addr, header.sh_size, segment.address + segment.file_size,
                              segment.memory_size - segment.file_size);
            }
            return inside(header.sh_addr, header.sh_size, segment.address, segment.file_size) &&
                   header.sh_offset - segment.file_offset == header.sh_addr - segment.address;
        });
    if (!placed) {
        file.fail("section " + printable(name) + " (" + hex(header.sh_addr) + ", " +
                  std::to_string(header.sh_size) + " bytes) is not where a loadable segment " +
                  (zeros ? "puts its zeros" : "loads it from the file"));
    }
}

// Finds .extlib_imports and the symbol table, checking each section's
// placement; every section's name must be readable, since any of them
// could be the imports.
void find_sections(const ElfFile& file, const GuestProgram& program,
                   std::optional<Section>& imports, Section& symbols) {
    Elf* elf = file.get();
    size_t names_index = 0;
    if (elf_getshdrstrndx(elf, &names_index) != 0) {
        file.fail_libelf("unreadable index of the section-name table");
    }
    bool have_symbols = false;
    for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        Section section{scn, {}, elf_ndxscn(scn)};
        if (gelf_getshdr(scn, &section.header) == nullptr) {
            file.fail_libelf("unreadable header of section " + std::to_string(section.index));
        }
        const char* name = elf_strptr(elf, names_index, section.header.sh_name);
        if (name == nullptr) {
            file.fail("the name of section " + std::to_string(section.index) +
                      " lies outside the section-name table (section " +
                      std::to_string(names_index) + ")");
        }
        check_section_placement(file, program, section, name);
        if (std::strcmp(name, kImportsSection) == 0) {
            if (imports) {
                file.fail(std::string("it has two sections named ") + kImportsSection);
            }
            imports = section;
        } else if (section.header.sh_type == SHT_SYMTAB) {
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
    const GElf_Shdr& header = imports.header;
    const std::string where = std::string(kImportsSection) + " (" + hex(header.sh_addr) + ", " +
                              std::to_string(header.sh_size) + " bytes)";
    if (header.sh_type != SHT_PROGBITS || (header.sh_flags & SHF_EXECINSTR) == 0 ||
        !in_loaded_contents(program, header.sh_addr, header.sh_size)) {
        file.fail(where + " is not code inside a loadable segment");
    }
    program.imports_begin = static_cast<uint32_t>(header.sh_addr);
    program.imports_end = static_cast<uint32_t>(header.sh_addr + header.sh_size);
}

void read_symbols(const ElfFile& file, const Section& symbols,
                  const std::optional<Section>& imports, GuestProgram& program) {
    Elf* elf = file.get();
    const GElf_Shdr& header = symbols.header;
    GElf_Shdr names{};
    Elf_Scn* names_scn = elf_getscn(elf, header.sh_link);
    if (header.sh_link == 0 || names_scn == nullptr || gelf_getshdr(names_scn, &names) == nullptr ||
        names.sh_type != SHT_STRTAB) {
        file.fail("the symbol table's link (" + std::to_string(header.sh_link) +
                  ") is not a string table");
    }
    const size_t entry_size = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
    if (header.sh_entsize != entry_size || header.sh_size % entry_size != 0) {
        file.fail("the symbol table's size (" + std::to_string(header.sh_size) +
                  " bytes, entries of " + std::to_string(header.sh_entsize) +
                  ") is not a whole number of " + std::to_string(entry_size) + "-byte symbols");
    }
    Elf_Data* data = elf_getdata(symbols.scn, nullptr);
    if (data == nullptr || data->d_buf == nullptr || data->d_size != header.sh_size) {
        file.fail("the symbol table is cut short or unreadable");
    }
    size_t section_count = 0;
    if (elf_getshdrnum(elf, &section_count) != 0) {
        file.fail_libelf("unreadable number of sections");
    }
    const size_t count = header.sh_size / entry_size;
    for (size_t i = 0; i < count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
            file.fail_libelf("unreadable symbol " + std::to_string(i));
        }
        const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name == nullptr) {
            file.fail("the name of symbol " + std::to_string(i) + " lies outside its string table");
        }
        const size_t index = symbol.st_shndx;
        if (index != SHN_UNDEF && index != SHN_ABS && index != SHN_COMMON &&
            index >= section_count) {
            file.fail("symbol " + printable(name) + "'s section index " + std::to_string(index) +
                      " names no section (the file has " + std::to_string(section_count) + ")");
        }
        const auto address = static_cast<uint32_t>(symbol.st_value);
        const int type = GELF_ST_TYPE(symbol.st_info);
        if (std::strcmp(name, "_gp") == 0) {
            program.gp = address;
        }
        const bool in_imports = imports && symbol.st_shndx == imports->index;
        if (type == STT_FUNC && symbol.st_shndx != SHN_UNDEF && !in_imports) {
            // An import's stub keeps its name even if a function claims its
            // address.
            program.functions.emplace(address,
                                      GuestFunction{name, static_cast<uint32_t>(symbol.st_size)});
        }
        if (!in_imports || GELF_ST_BIND(symbol.st_info) == STB_LOCAL) {
            continue;
        }
        // Every global symbol in .extlib_imports is an import stub.
        if (type != STT_FUNC && type != STT_NOTYPE) {
            file.fail(printable(name) + " in " + kImportsSection +
                      " is not a function: only import stubs (EXTLIB_IMPORT) belong there");
        }
        const uint32_t size =
            symbol.st_size != 0 ? static_cast<uint32_t>(symbol.st_size) : kStubSize;
        if (*name == '\0' || address % 4 != 0 ||
            !inside(address, size, program.imports_begin,
                    program.imports_end - program.imports_begin)) {
            file.fail("the import stub " + printable(name) + " at " + hex(address) +
                      " lies outside " + kImportsSection + " or is misaligned");
        }
        const auto [at, added] = program.imports.emplace(address, name);
        if (!added && at->second != name) {
            file.fail("imports " + printable(at->second) + " and " + printable(name) +
                      " share the address " + hex(address));
        }
        program.functions[address] = {name, size};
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
    read_header(elf, program);
    read_segments(elf, file.size(), memory_size, program);
    std::optional<Section> imports;
    Section symbols;
    find_sections(elf, program, imports, symbols);
    if (imports) {
        check_imports_section(elf, *imports, program);
    }
    read_symbols(elf, symbols, imports, program);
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

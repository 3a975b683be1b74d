// Guest mode on Unicorn's MIPS64 R4000 (a MIPS III CPU, as the guest's)
// with the program read by libelf.
//
// Guest memory lives twice: Unicorn runs on `image`, in the guest's own
// (big-endian) byte order at physical address 0, which the CPU reaches
// through the directly mapped segment 0x80000000 and up. For each call the
// host copies it into a GuestMemory in the host's layout (32-bit words in
// host byte order), calls the export, and copies back the words it changed.
#include "guest_run.h"

#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>
#include <unicorn/unicorn.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkor_host {
namespace {

// 32-bit guest values as the CPU's 64-bit registers and addresses hold them.
uint64_t sign_extend(uint32_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
}

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// Where the program's entry point returns to: the reset vector in the
// uncached segment, where there is no guest memory. Reaching it ends the run
// with an error, since a program ends by calling guest_exit.
constexpr uint32_t kReturnAddress = 0xbfc00000u;

constexpr uint32_t kStatusCu1 = 1u << 29;  // the FPU is usable
constexpr uint32_t kStatusFr = 1u << 26;   // 32 64-bit FPRs (else 16 pairs)

// e_flags of a MIPS ELF file.
constexpr uint32_t kFlagsArch = 0xf0000000u;
constexpr uint32_t kFlagsAbi = 0x0000f000u;
constexpr uint32_t kFlagsAbiO32 = 0x00001000u;
constexpr uint32_t kFlagsAbi2 = 0x00000020u;  // n32

// The import that ends the run; its argument is the exit status.
constexpr const char* kExitImport = "guest_exit";

// The fields of velkor_context by register number.
#define VELKOR_FIELDS_0_31(prefix)                                                             \
    &velkor_context::prefix##0, &velkor_context::prefix##1, &velkor_context::prefix##2,        \
        &velkor_context::prefix##3, &velkor_context::prefix##4, &velkor_context::prefix##5,    \
        &velkor_context::prefix##6, &velkor_context::prefix##7, &velkor_context::prefix##8,    \
        &velkor_context::prefix##9, &velkor_context::prefix##10, &velkor_context::prefix##11,  \
        &velkor_context::prefix##12, &velkor_context::prefix##13, &velkor_context::prefix##14, \
        &velkor_context::prefix##15, &velkor_context::prefix##16, &velkor_context::prefix##17, \
        &velkor_context::prefix##18, &velkor_context::prefix##19, &velkor_context::prefix##20, \
        &velkor_context::prefix##21, &velkor_context::prefix##22, &velkor_context::prefix##23, \
        &velkor_context::prefix##24, &velkor_context::prefix##25, &velkor_context::prefix##26, \
        &velkor_context::prefix##27, &velkor_context::prefix##28, &velkor_context::prefix##29, \
        &velkor_context::prefix##30, &velkor_context::prefix##31
constexpr gpr velkor_context::*kGprs[32] = {VELKOR_FIELDS_0_31(r)};
constexpr fpr velkor_context::*kFprs[32] = {VELKOR_FIELDS_0_31(f)};
#undef VELKOR_FIELDS_0_31

// What the program's ELF file gives the run.
struct GuestProgram {
    uint32_t entry = 0;
    std::optional<uint32_t> gp;
    std::map<uint32_t, std::string> imports;  // by address
    uint32_t imports_begin = 0;               // the section .extlib_imports
    uint32_t imports_end = 0;
};

// An ELF file open for reading with libelf.
class ElfFile {
 public:
    explicit ElfFile(const std::string& path) : path_(path) {
        if (elf_version(EV_CURRENT) == EV_NONE) {
            throw HostError(std::string("libelf: ") + elf_errmsg(-1));
        }
        fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw HostError("cannot open guest program " + path + ": " + std::strerror(errno));
        }
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (elf_ == nullptr || elf_kind(elf_) != ELF_K_ELF) {
            elf_end(elf_);
            close(fd_);
            throw HostError(path + " is not an ELF file");
        }
    }
    ~ElfFile() {
        elf_end(elf_);
        close(fd_);
    }
    ElfFile(const ElfFile&) = delete;
    ElfFile& operator=(const ElfFile&) = delete;

    Elf* get() const { return elf_; }

    [[noreturn]] void fail(const std::string& why) const {
        throw HostError("guest program " + path_ + ": " + why);
    }

 private:
    std::string path_;
    int fd_ = -1;
    Elf* elf_ = nullptr;
};

// Checks the program's format, loads its segments into `image` (guest byte
// order, address 0x80000000 at index 0) and finds its imports.
GuestProgram load_program(const std::string& path, std::vector<uint8_t>& image) {
    ElfFile file(path);
    Elf* elf = file.get();
    GElf_Ehdr header;
    if (gelf_getehdr(elf, &header) == nullptr) {
        file.fail(std::string("unreadable ELF header: ") + elf_errmsg(-1));
    }
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2MSB ||
        header.e_machine != EM_MIPS) {
        file.fail("not a 32-bit big-endian MIPS ELF file");
    }
    if (header.e_type != ET_EXEC) {
        file.fail("not an executable (link it with guest/guest.ld)");
    }
    const uint32_t flags = header.e_flags;
    if ((flags & kFlagsAbi2) != 0 ||
        ((flags & kFlagsAbi) != 0 && (flags & kFlagsAbi) != kFlagsAbiO32)) {
        file.fail("not built for the o32 ABI (-mabi=32)");
    }
    if ((flags & kFlagsArch) > EF_MIPS_ARCH_3) {
        file.fail("built for an instruction set beyond MIPS III (use -march=mips3 or lower)");
    }

    size_t file_size = 0;
    const char* bytes = elf_rawfile(elf, &file_size);
    size_t segment_count = 0;
    if (bytes == nullptr || elf_getphdrnum(elf, &segment_count) != 0) {
        file.fail(std::string("unreadable program headers: ") + elf_errmsg(-1));
    }
    for (size_t i = 0; i < segment_count; ++i) {
        GElf_Phdr segment;
        if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) {
            file.fail(std::string("unreadable program header: ") + elf_errmsg(-1));
        }
        if (segment.p_type != PT_LOAD || segment.p_memsz == 0) {
            continue;
        }
        if (segment.p_vaddr < kGuestBase || segment.p_memsz > image.size() ||
            segment.p_vaddr - kGuestBase > image.size() - segment.p_memsz) {
            file.fail("a segment at " + hex(segment.p_vaddr) + " of " +
                      std::to_string(segment.p_memsz) + " bytes lies outside the " +
                      std::to_string(image.size()) + " bytes of guest memory from 0x80000000");
        }
        if (segment.p_filesz > segment.p_memsz || segment.p_offset > file_size ||
            segment.p_filesz > file_size - segment.p_offset) {
            file.fail("a segment's size or file offset is out of range");
        }
        std::memcpy(image.data() + (segment.p_vaddr - kGuestBase), bytes + segment.p_offset,
                    segment.p_filesz);
    }

    GuestProgram program;
    if (header.e_entry < kGuestBase || header.e_entry - kGuestBase >= image.size()) {
        file.fail("its entry point " + hex(header.e_entry) + " lies outside guest memory");
    }
    program.entry = static_cast<uint32_t>(header.e_entry);

    size_t names_index = 0;
    if (elf_getshdrstrndx(elf, &names_index) != 0) {
        file.fail(std::string("unreadable section names: ") + elf_errmsg(-1));
    }
    size_t imports_index = 0;
    Elf_Scn* symbols = nullptr;
    GElf_Shdr symbols_header{};
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr section_header;
        if (gelf_getshdr(section, &section_header) == nullptr) {
            continue;
        }
        const char* name = elf_strptr(elf, names_index, section_header.sh_name);
        if (name != nullptr && std::strcmp(name, ".extlib_imports") == 0) {
            imports_index = elf_ndxscn(section);
            program.imports_begin = static_cast<uint32_t>(section_header.sh_addr);
            program.imports_end =
                static_cast<uint32_t>(section_header.sh_addr + section_header.sh_size);
        } else if (section_header.sh_type == SHT_SYMTAB) {
            symbols = section;
            symbols_header = section_header;
        }
    }
    if (symbols == nullptr) {
        file.fail("no symbol table, so no imports can be found (do not strip it)");
    }
    Elf_Data* data = elf_getdata(symbols, nullptr);
    const size_t symbol_count = data == nullptr || symbols_header.sh_entsize == 0
                                    ? 0
                                    : data->d_size / symbols_header.sh_entsize;
    for (size_t i = 0; i < symbol_count; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
            continue;
        }
        const char* name = elf_strptr(elf, symbols_header.sh_link, symbol.st_name);
        if (name == nullptr) {
            continue;
        }
        if (std::strcmp(name, "_gp") == 0) {
            program.gp = static_cast<uint32_t>(symbol.st_value);
        }
        if (imports_index != 0 && symbol.st_shndx == imports_index &&
            GELF_ST_TYPE(symbol.st_info) == STT_FUNC) {
            const auto [at, added] =
                program.imports.emplace(static_cast<uint32_t>(symbol.st_value), name);
            if (!added && at->second != name) {
                file.fail("imports " + at->second + " and " + name + " share the address " +
                          hex(symbol.st_value));
            }
        }
    }
    return program;
}

// The 32-bit word at `bytes` with its bytes reversed: the same word in the
// other byte order, guest's to host's or back.
uint32_t swapped_word(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return __builtin_bswap32(word);
}

// Copies `count` 32-bit words between the guest's byte order and the
// host's: reversing each word's bytes goes both ways.
void swap_words(const uint8_t* from, uint8_t* to, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t word = swapped_word(from + 4 * i);
        std::memcpy(to + 4 * i, &word, 4);
    }
}

class Cpu {
 public:
    Cpu() {
        check(
            uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS64 | UC_MODE_BIG_ENDIAN), &uc_),
            "starting the emulator");
        check(uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS64_R4000), "selecting the R4000");
    }
    ~Cpu() { uc_close(uc_); }
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    uc_engine* get() const { return uc_; }

    uint64_t read(int reg) const {
        uint64_t value = 0;
        check(uc_reg_read(uc_, reg, &value), "reading a register");
        return value;
    }
    void write(int reg, uint64_t value) const {
        check(uc_reg_write(uc_, reg, &value), "writing a register");
    }

    static void check(uc_err error, const char* what) {
        if (error != UC_ERR_OK) {
            throw HostError(std::string("emulator: ") + what + ": " + uc_strerror(error));
        }
    }

 private:
    uc_engine* uc_ = nullptr;
};

// One run: the program, the CPU, both copies of guest memory and what the
// hooks found.
struct Run {
    Run(const GuestProgram& program_, const Cpu& cpu_, std::vector<uint8_t>& image_,
        GuestMemory& memory_)
        : program(program_), cpu(cpu_), image(image_), memory(memory_) {}

    const GuestProgram& program;
    const Cpu& cpu;
    std::vector<uint8_t>& image;
    GuestMemory& memory;
    std::map<std::string, velkor_export_function> exports;

    bool exited = false;
    int exit_status = 0;
    std::string error;  // why the run stopped, when it failed
    std::optional<uint64_t> invalid_access;

    // The record as the CPU holds it. With FR set there are 32 64-bit FPRs,
    // each its own field. Without it (16 pairs, as MIPS II has them) each
    // even field holds its pair, the odd register's 32 bits in its high
    // half, as a double there is; an odd field holds its register's 32 bits
    // in its low half. Either way the odd register n's 32 bits are
    // f_odd[2 * (n - 1)].
    void fill(velkor_context& ctx, bool fr) const {
        for (int i = 0; i < 32; ++i) {
            ctx.*kGprs[i] = cpu.read(UC_MIPS_REG_0 + i);
        }
        ctx.hi = cpu.read(UC_MIPS_REG_HI);
        ctx.lo = cpu.read(UC_MIPS_REG_LO);
        for (int i = 0; i < 32; ++i) {
            const uint64_t value = cpu.read(UC_MIPS_REG_F0 + i);
            fpr& reg = ctx.*kFprs[i];
            if (fr) {
                reg.u64 = value;
            } else if (i % 2 == 0) {
                reg.u32l = static_cast<uint32_t>(value);
            } else {
                reg.u64 = static_cast<uint32_t>(value);
                (ctx.*kFprs[i - 1]).u32h = static_cast<uint32_t>(value);
            }
        }
        ctx.status_reg = static_cast<uint32_t>(cpu.read(UC_MIPS_REG_CP0_STATUS));
        ctx.mips3_float_mode = fr ? 1 : 0;
        ctx.f_odd = fr ? &ctx.f1.u32l : &ctx.f0.u32h;
    }

    // Writes back each register whose field the export changed.
    void write_back(const velkor_context& ctx, const velkor_context& before, bool fr) const {
        for (int i = 1; i < 32; ++i) {  // r0 is always zero
            if (ctx.*kGprs[i] != before.*kGprs[i]) {
                cpu.write(UC_MIPS_REG_0 + i, ctx.*kGprs[i]);
            }
        }
        if (ctx.hi != before.hi) {
            cpu.write(UC_MIPS_REG_HI, ctx.hi);
        }
        if (ctx.lo != before.lo) {
            cpu.write(UC_MIPS_REG_LO, ctx.lo);
        }
        for (int i = 0; i < 32; ++i) {
            const fpr& now = ctx.*kFprs[i];
            const fpr& was = before.*kFprs[i];
            if (fr) {
                if (now.u64 != was.u64) {
                    cpu.write(UC_MIPS_REG_F0 + i, now.u64);
                }
                continue;
            }
            // A 32-bit FPR is the low half of Unicorn's 64-bit one.
            std::optional<uint32_t> value;
            if (now.u32l != was.u32l) {
                value = now.u32l;
            } else if (i % 2 == 1 && (ctx.*kFprs[i - 1]).u32h != (before.*kFprs[i - 1]).u32h) {
                value = (ctx.*kFprs[i - 1]).u32h;
            }
            if (value) {
                const uint64_t old = cpu.read(UC_MIPS_REG_F0 + i);
                cpu.write(UC_MIPS_REG_F0 + i, (old & 0xffffffff00000000u) | *value);
            }
        }
        if (ctx.status_reg != before.status_reg) {
            cpu.write(UC_MIPS_REG_CP0_STATUS, ctx.status_reg);
        }
    }

    // Copies the words the export changed back into the CPU's memory, and
    // drops any code translated from them.
    void write_back_memory() const {
        const size_t words = image.size() / 4;
        size_t first = words;
        size_t last = 0;
        for (size_t i = 0; i < words; ++i) {
            const uint32_t guest = swapped_word(memory.rdram() + 4 * i);
            if (std::memcmp(&guest, image.data() + 4 * i, 4) != 0) {
                std::memcpy(image.data() + 4 * i, &guest, 4);
                first = i < first ? i : first;
                last = i;
            }
        }
        if (first <= last) {
            Cpu::check(uc_ctl_remove_cache(
                           cpu.get(), sign_extend(kGuestBase + 4 * static_cast<uint32_t>(first)),
                           sign_extend(kGuestBase + 4 * static_cast<uint32_t>(last) + 4)),
                       "dropping translated code");
        }
    }

    void call(const std::string& name) {
        if (name == kExitImport) {
            exited = true;
            exit_status = static_cast<int32_t>(static_cast<uint32_t>(cpu.read(UC_MIPS_REG_4)));
            uc_emu_stop(cpu.get());
            return;
        }
        const bool fr = (cpu.read(UC_MIPS_REG_CP0_STATUS) & kStatusFr) != 0;
        velkor_context ctx{};
        fill(ctx, fr);
        const velkor_context before = ctx;
        swap_words(image.data(), memory.rdram(), image.size() / 4);
        exports.at(name)(memory.rdram(), &ctx);
        write_back_memory();
        write_back(ctx, before, fr);
        cpu.write(UC_MIPS_REG_PC, before.r31);
    }
};

void on_import(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    Run& run = *static_cast<Run*>(user);
    const auto import = run.program.imports.find(static_cast<uint32_t>(address));
    if (import == run.program.imports.end()) {
        return;  // inside a stub: it only returns
    }
    try {
        run.call(import->second);
    } catch (const std::exception& error) {
        run.error = "the call of " + import->second + " failed: " + error.what();
        uc_emu_stop(uc);
    }
}

void on_exception(uc_engine* uc, uint32_t number, void* user) {
    Run& run = *static_cast<Run*>(user);
    uint64_t pc = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
    run.error = "the guest program raised CPU exception " + std::to_string(number) + " near " +
                hex(static_cast<uint32_t>(pc));
    uc_emu_stop(uc);
}

bool on_invalid_access(uc_engine*, uc_mem_type, uint64_t address, int, int64_t, void* user) {
    static_cast<Run*>(user)->invalid_access = address;
    return false;
}

}  // namespace

int run_guest_program(const std::string& program_path, const ExtensionLibrary& library,
                      size_t memory_size) {
    if (memory_size == 0 || memory_size % 4096 != 0 || memory_size > (size_t{1} << 29)) {
        throw HostError(
            "guest mode needs a guest memory size that is a multiple of 4096, up to "
            "512 MiB (the directly mapped segment), not " +
            std::to_string(memory_size));
    }
    std::vector<uint8_t> image(memory_size);
    const GuestProgram program = load_program(program_path, image);

    GuestMemory memory(memory_size);
    Cpu cpu;
    Run run(program, cpu, image, memory);
    for (const auto& [address, name] : program.imports) {
        if (name != kExitImport) {
            run.exports[name] = library.function(name);
        }
    }

    uc_engine* uc = cpu.get();
    Cpu::check(uc_mem_map_ptr(uc, 0, memory_size, UC_PROT_ALL, image.data()),
               "mapping guest memory");
    cpu.write(UC_MIPS_REG_CP0_STATUS, cpu.read(UC_MIPS_REG_CP0_STATUS) | kStatusCu1);
    const auto top = static_cast<uint32_t>(kGuestBase + memory_size);
    cpu.write(UC_MIPS_REG_SP, sign_extend(top - 16));
    if (program.gp) {
        cpu.write(UC_MIPS_REG_GP, sign_extend(*program.gp));
    }
    cpu.write(UC_MIPS_REG_RA, sign_extend(kReturnAddress));

    uc_hook hook;
    if (program.imports_begin < program.imports_end) {
        Cpu::check(
            uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_import), &run,
                        sign_extend(program.imports_begin), sign_extend(program.imports_end - 1)),
            "watching the imports");
    }
    Cpu::check(
        uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), &run, 1, 0),
        "watching CPU exceptions");
    Cpu::check(uc_hook_add(uc, &hook, UC_HOOK_MEM_INVALID,
                           reinterpret_cast<void*>(on_invalid_access), &run, 1, 0),
               "watching memory accesses");

    const uc_err result =
        uc_emu_start(uc, sign_extend(program.entry), sign_extend(kReturnAddress), 0, 0);
    if (!run.error.empty()) {
        throw HostError(run.error);
    }
    if (run.exited) {
        return run.exit_status;
    }
    if (result != UC_ERR_OK) {
        std::string why = std::string("the guest program stopped: ") + uc_strerror(result);
        if (run.invalid_access) {
            why += " at physical address " + hex(*run.invalid_access) + " (guest memory holds " +
                   hex(memory_size) + " bytes from 0)";
        }
        throw HostError(why + ", pc " + hex(static_cast<uint32_t>(cpu.read(UC_MIPS_REG_PC))));
    }
    throw HostError(
        "the guest program returned from its entry point instead of calling guest_exit");
}

}  // namespace velkor_host

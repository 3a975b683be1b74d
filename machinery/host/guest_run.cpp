// Guest mode on Unicorn's MIPS64 R4000 (a MIPS III CPU, as the guest's).
//
// Guest memory lives twice: Unicorn runs on `image`, in the guest's own
// (big-endian) byte order at physical address 0, which the CPU's own
// unmapped segment kseg0 puts at guest addresses 0x80000000 and up. No other
// guest address is memory: with the error level cleared, the user segment
// (a null pointer included) and kseg2 and kseg3 go through the CPU's TLB,
// which is empty, so any access there is a TLB miss; past the end of guest
// memory kseg0 reaches no physical memory. Only kseg1 (0xa0000000 up) maps
// onto the same physical memory, uncached: the instruction hook refuses it.
// Exports see a tracked GuestMemory in the host's layout (32-bit words in
// host byte order). Each side's changes reach the other at a call, page by
// page: the pages the guest stored to since the last call are copied in
// before it, and the pages the export wrote are compared and copied back
// after it, so that a call costs the same in any size of memory.
//
// Every instruction passes one hook, which keeps the pc of the instruction
// being run (for naming where a fault, a limit or a signal stopped the
// program), counts instructions, checks that each load and store stays in
// guest memory, notes the page each store goes to, and calls an export when
// the program reaches an import's stub. Three ways that look simpler break
// Unicorn 2.1.4, the pinned version:
// - Without a hook on every instruction, a run of about 360 instructions
//   with few operations each and no branch makes one translation block that
//   overflows the translator's table of temporaries, and the process dies.
//   The hook's own operations end every block by 286 instructions.
// - Unicorn's virtual TLB with a TLB-fill hook, and a memory-write hook
//   (UC_HOOK_MEM_WRITE), each restore the CPU's state in the middle of a
//   translation block when a load or store misses the emulator's TLB (its
//   first access to a page, and after any eviction). In a branch's delay
//   slot that leaves the branch pending: the first instruction at its
//   target runs twice (a function's "addiu sp, sp, -N" moves the stack
//   twice), or raises a reserved-instruction exception when it is a jump.
//   The CPU's own kseg0 mapping restores nothing.
// - A branch in a branch's delay slot (such as bc1f after jr) can end the
//   process in the translator; the run names it (EndAtAbort).
#include "guest_run.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guest_cpu.h"
#include "guest_elf.h"
#include "guest_memory.h"
#include "guest_stop.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <setjmp.h>
#include <signal.h>
#endif

namespace velkor_host {
namespace {

// Where the program's entry point returns to: the start of kseg2, where
// there is no memory, so that fetching from it fails. That ends the run with
// an error, since a program ends by calling guest_exit.
constexpr uint32_t kReturnAddress = 0xc0000000u;

// The 32-bit word at `bytes` with its bytes reversed: the same word in the
// other byte order, guest's to host's or back. (Compilers make this one
// byte-swap instruction.)
uint32_t swapped_word(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return (word >> 24) | ((word >> 8) & 0xff00u) | ((word << 8) & 0xff0000u) | (word << 24);
}

// Copies `count` 32-bit words between the guest's byte order and the
// host's: reversing each word's bytes goes both ways.
void swap_words(const uint8_t* from, uint8_t* to, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const uint32_t word = swapped_word(from + 4 * i);
        std::memcpy(to + 4 * i, &word, 4);
    }
}

// The CPU exceptions, by the number Unicorn's MIPS CPU reports them with.
constexpr std::pair<uint32_t, const char*> kExceptionNames[] = {
    {12, "address error on load"},
    {13, "address error on store"},
    {15, "bus error on fetch"},
    {17, "syscall"},
    {18, "break"},
    {19, "coprocessor unusable"},
    {20, "reserved instruction"},
    {21, "integer overflow"},
    {22, "trap"},
    {23, "floating-point exception"},
    {26, "TLB miss on load or fetch"},
    {27, "TLB miss on store"},
    {28, "bus error on load or store"},
};
constexpr uint32_t kAddressErrorLoad = 12;
constexpr uint32_t kAddressErrorStore = 13;

// The loads and stores of MIPS III, as bits by opcode: lb lh lwl lw lbu lhu
// lwr lwu, ldl ldr, ll lwc1 lld ldc1 ld; sb sh swl sw sdl sdr swr, sc swc1
// scd sdc1 sd.
constexpr uint64_t kLoadOpcodes =
    uint64_t{0xff} << 0x20 | uint64_t{0x3} << 0x1a | uint64_t{0xb3} << 0x30;
constexpr uint64_t kStoreOpcodes = uint64_t{0x7f} << 0x28 | uint64_t{0xb3} << 0x38;

bool is_load_or_store(uint32_t instruction) {
    return ((kLoadOpcodes | kStoreOpcodes) >> (instruction >> 26) & 1) != 0;
}
bool is_store(uint32_t instruction) { return (kStoreOpcodes >> (instruction >> 26) & 1) != 0; }

// The address load or store `instruction` accesses, as the registers are
// before it runs: its base register plus its sign-extended 16-bit offset.
uint64_t effective_address(uint32_t instruction, const Cpu& cpu) {
    const int base = static_cast<int>((instruction >> 21) & 31);
    return (base == 0 ? 0 : cpu.read(UC_MIPS_REG_0 + base)) +
           static_cast<uint64_t>(int64_t{static_cast<int16_t>(instruction)});
}

// The address a load or store instruction accesses, from the registers it
// runs with, or nothing for any other instruction.
std::optional<uint32_t> accessed_address(uint32_t instruction, const Cpu& cpu) {
    if (!is_load_or_store(instruction)) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(effective_address(instruction, cpu));
}

// Unicorn's translator ends the process with abort() on code it cannot
// translate (a branch in a branch's delay slot, say), after a line of its
// own on standard error. While a run is on, SIGABRT ends velkor-host with
// the run's own line instead (end_after_abort), and the translator's line
// goes nowhere: standard error is a stream to nowhere except while the run
// handles an import (HostStderr). Where the C library lets a program set
// `stderr` (glibc, macOS) the stream is swapped, which costs nothing per
// call; Windows's C library, which Unicorn's DLL shares, has a fixed
// `stderr`, so there its descriptor 2 is swapped (_dup2).
//
// On POSIX systems the handler returns to the run (siglongjmp), which ends
// velkor-host outside the signal handler; Windows's abort() calls the
// handler as a plain function, which ends velkor-host itself.
struct Run;
Run* g_run = nullptr;  // the run in progress, which Windows's handler ends
[[noreturn]] void end_after_abort(const Run& run);
#if defined(_WIN32)
extern "C" void on_abort(int) { end_after_abort(*g_run); }
#else
sigjmp_buf g_abort_return;
extern "C" void on_abort(int) { siglongjmp(g_abort_return, 1); }
#endif

#if defined(_WIN32)
int g_host_stderr = -1;      // a duplicate of descriptor 2 as it was
int g_emulator_stderr = -1;  // the null device

// What the stream holds goes where descriptor 2 went before.
void use_stderr(int descriptor) {
    if (descriptor >= 0) {
        std::fflush(stderr);
        _dup2(descriptor, 2);
    }
}
#else
FILE* g_host_stderr = nullptr;
FILE* g_emulator_stderr = nullptr;

void use_stderr(FILE* stream) {
    if (stream != nullptr) {
        stderr = stream;
    }
}
#endif

class EndAtAbort {
 public:
    explicit EndAtAbort(Run& run) {
        g_run = &run;
#if defined(_WIN32)
        g_host_stderr = _dup(2);
        g_emulator_stderr = _open("NUL", _O_WRONLY);
        previous_ = std::signal(SIGABRT, on_abort);
#else
        g_host_stderr = stderr;
        g_emulator_stderr = std::fopen("/dev/null", "w");
        struct sigaction action {};
        action.sa_handler = on_abort;
        sigemptyset(&action.sa_mask);
        sigaction(SIGABRT, &action, &previous_);
#endif
        use_stderr(g_emulator_stderr);
    }
    ~EndAtAbort() {
        use_stderr(g_host_stderr);
#if defined(_WIN32)
        std::signal(SIGABRT, previous_);
        for (const int descriptor : {g_host_stderr, g_emulator_stderr}) {
            if (descriptor >= 0) {
                _close(descriptor);
            }
        }
#else
        sigaction(SIGABRT, &previous_, nullptr);
        if (g_emulator_stderr != nullptr) {
            std::fclose(g_emulator_stderr);
        }
#endif
        g_run = nullptr;
    }
    EndAtAbort(const EndAtAbort&) = delete;
    EndAtAbort& operator=(const EndAtAbort&) = delete;

 private:
#if defined(_WIN32)
    void (*previous_)(int) = nullptr;
#else
    struct sigaction previous_ {};
#endif
};

// The real standard error while the run handles an import.
class HostStderr {
 public:
    HostStderr() { use_stderr(g_host_stderr); }
    ~HostStderr() { use_stderr(g_emulator_stderr); }
    HostStderr(const HostStderr&) = delete;
    HostStderr& operator=(const HostStderr&) = delete;
};

// One run: the program, the CPU, both copies of guest memory and what the
// hooks found.
struct Run {
    Run(const GuestProgram& program_, GuestLibrary& library_, const Cpu& cpu_,
        std::vector<uint8_t>& image_, GuestMemory& memory_)
        : program(program_),
          library(library_),
          cpu(cpu_),
          image(image_),
          memory(memory_),
          page_stale(image_.size() / memory_.page_size()) {}

    const GuestProgram& program;
    GuestLibrary& library;
    const Cpu& cpu;
    std::vector<uint8_t>& image;
    GuestMemory& memory;
    uint64_t imports_begin = 0;  // .extlib_imports, as the CPU addresses it
    uint64_t imports_size = 0;
    uint64_t instruction_limit = UINT64_MAX;

    uint64_t pc = 0;  // of the instruction being run
    uint64_t executed = 0;
    // The pages of `image` the guest stored to since the last call: the
    // export's copy is out of date there.
    std::vector<uint32_t> stale_pages;
    std::vector<uint8_t> page_stale;
    std::atomic<const std::string*> calling{nullptr};  // the export being called

    bool exited = false;
    int exit_status = 0;
    int checks_failed = 0;          // guest_check_failed calls
    std::string error;              // why the run stopped, when it failed
    bool frames_abandoned = false;  // an export's, by a fault (ExportFault)
    struct Access {
        uint64_t address;
        uc_mem_type type;
    };
    std::optional<Access> outside;  // the access outside guest memory that stopped the run

    // Stops the run at `access`, outside guest memory.
    void stop_outside(uint64_t address, uc_mem_type type) {
        if (!outside) {
            outside = Access{address, type};
        }
        uc_emu_stop(cpu.get());
    }

    // The line for the access outside guest memory that stopped the run. A
    // fetch names the jump that led there, and for a jump through a register
    // takes the address from it: kseg1's and kseg0's addresses past the end
    // of memory are the same physical address to the CPU.
    std::string outside_message() const {
        const uc_mem_type type = outside->type;
        if (type != UC_MEM_FETCH) {
            return "the guest program stopped: TLB miss on " +
                   std::string(type == UC_MEM_WRITE ? "store to " : "load from ") +
                   hex(static_cast<uint32_t>(outside->address)) + ", outside guest memory (" +
                   memory.range() + "), at " + where(pc);
        }
        std::optional<uint64_t> target;
        const std::string jump = jumped_to(target);
        const auto address = static_cast<uint32_t>(target ? *target : outside->address);
        if (address == kReturnAddress) {
            return "the guest program returned from its entry point instead of calling "
                   "guest_exit" +
                   jump;
        }
        return "the guest program stopped: TLB miss on fetch from " + hex(address) +
               ", outside guest memory (" + memory.range() + ")" + jump;
    }

    // "pc 0x80000400 in main", naming the function from the program's symbols.
    std::string where(uint64_t address) const {
        const auto guest = static_cast<uint32_t>(address);
        const std::string* function = program.function_at(guest);
        return "pc " + hex(guest) + (function != nullptr ? " in " + printable(*function) : "");
    }

    void mark_stale(uint64_t physical) {
        const size_t page = physical / memory.page_size();
        if (page < page_stale.size() && page_stale[page] == 0) {
            page_stale[page] = 1;
            stale_pages.push_back(static_cast<uint32_t>(page));
        }
    }

    // Brings the export's copy of guest memory up to date with the CPU's;
    // the call then clears the list of stale pages.
    void sync_in() {
        const size_t page = memory.page_size();
        for (const uint32_t index : stale_pages) {
            swap_words(image.data() + index * page, memory.host_view() + index * page, page / 4);
            page_stale[index] = 0;
        }
    }

    // Copies the words the export changed back into the CPU's memory, and
    // drops any code translated from them.
    void sync_out() {
        const size_t page = memory.page_size();
        for (const uint32_t index : memory.written_pages()) {
            size_t first = SIZE_MAX;
            size_t last = 0;
            for (size_t at = index * page; at < (index + 1) * page; at += 4) {
                const uint32_t guest = swapped_word(memory.host_view() + at);
                if (std::memcmp(&guest, image.data() + at, 4) != 0) {
                    std::memcpy(image.data() + at, &guest, 4);
                    first = at < first ? at : first;
                    last = at;
                }
            }
            if (first <= last) {
                Cpu::check(
                    uc_ctl_remove_cache(
                        cpu.get(),
                        sign_extended(velkor_guest_memory_base + static_cast<uint32_t>(first)),
                        sign_extended(velkor_guest_memory_base + static_cast<uint32_t>(last) + 4)),
                    "dropping translated code");
            }
        }
        memory.protect_written();
    }

    // The zero-terminated guest text at guest pointer `address`, in the
    // CPU's memory, cut at `limit` bytes; "(unreadable)" outside guest
    // memory.
    std::string guest_text(uint64_t address, size_t limit = 4096) const {
        const uint64_t offset = static_cast<uint32_t>(address) - uint64_t{velkor_guest_memory_base};
        if (static_cast<uint32_t>(address) < velkor_guest_memory_base || offset >= image.size()) {
            return "(unreadable)";
        }
        const auto* start = reinterpret_cast<const char*>(image.data() + offset);
        return std::string(start, strnlen(start, std::min<size_t>(limit, image.size() - offset)));
    }

    void call(const std::string& name, const CallSite& called_at) {
        if (name == kExitImport) {
            exited = true;
            exit_status = static_cast<int32_t>(static_cast<uint32_t>(cpu.read(UC_MIPS_REG_4)));
            uc_emu_stop(cpu.get());
            return;
        }
        if (name == kCheckFailedImport) {
            // FILE:LINE: check failed: EXPRESSION, after what the exports wrote.
            std::fflush(stdout);
            std::fprintf(stderr, "%s:%" PRId32 ": check failed: %s\n",
                         guest_text(cpu.read(UC_MIPS_REG_4)).c_str(),
                         static_cast<int32_t>(static_cast<uint32_t>(cpu.read(UC_MIPS_REG_5))),
                         guest_text(cpu.read(UC_MIPS_REG_6)).c_str());
            ++checks_failed;
            cpu.write(UC_MIPS_REG_PC, cpu.read(UC_MIPS_REG_RA));
            return;
        }
        velkor_context ctx{};
        read_record(cpu, ctx);
        const velkor_context before = ctx;
        sync_in();
        calling.store(&name);
        library.call(name, memory, ctx, stale_pages, called_at);
        calling.store(nullptr);
        stale_pages.clear();
        sync_out();
        write_record(cpu, ctx, before);
        cpu.write(UC_MIPS_REG_PC, before.r31);
    }

    void on_import(uint64_t address) {
        const auto import = program.imports.find(static_cast<uint32_t>(address));
        if (import == program.imports.end()) {
            return;  // inside a stub: it only returns
        }
        const HostStderr host_stderr;
        // Where the call came from (jal and its delay slot), named only
        // when the call fails: this runs on every import call.
        const uint64_t return_address = cpu.read(UC_MIPS_REG_RA);
        const CallSite called_at = [&] { return "; called at " + where(return_address - 8); };
        try {
            call(import->second, called_at);
        } catch (const ExportFault& failure) {
            error = failure.what();  // ends with where it was called
            frames_abandoned = true;
        } catch (const HostError& failure) {
            error = failure.what() + called_at();
        } catch (const std::exception& failure) {
            error = "the call of " + import->second + " failed: " + failure.what() + called_at();
        }
        if (!error.empty()) {
            calling.store(nullptr);
            uc_emu_stop(cpu.get());
        }
    }

    // The instruction word at guest address `address`, if it lies in memory.
    std::optional<uint32_t> instruction_at(uint64_t address) const {
        const uint64_t offset = static_cast<uint32_t>(address) - uint64_t{velkor_guest_memory_base};
        if (address % 4 != 0 || offset >= image.size()) {
            return std::nullopt;
        }
        return swapped_word(image.data() + offset);
    }

    // A fetch fails before its instruction's hook runs, so `pc` is then the
    // jump that led there, or its delay slot. Names the jump, and where a
    // register jump (jr, jalr) went; a fetch from elsewhere (a jump's
    // target is always aligned and its register unchanged in the delay slot)
    // has no jump to name.
    std::string jumped_to(std::optional<uint64_t>& target) const {
        for (const uint64_t at : {pc, pc - 4}) {
            const std::optional<uint32_t> word = instruction_at(at);
            const uint32_t funct = word ? *word & 0xfc00003f : 0;
            if (word && (funct == 0x08 || funct == 0x09)) {  // jr, jalr
                target = cpu.read(UC_MIPS_REG_0 + static_cast<int>((*word >> 21) & 31));
                return ", jumped to from " + where(at);
            }
        }
        return ", after " + where(pc);
    }

    // What stopped the run at the CPU exception `number`.
    std::string describe_exception(uint32_t number) const {
        std::string what = "CPU exception " + std::to_string(number);
        for (const auto& [known, name] : kExceptionNames) {
            what = known == number ? name : what;
        }
        if (number == kAddressErrorLoad || number == kAddressErrorStore) {
            const std::optional<uint32_t> word = instruction_at(pc);
            const std::optional<uint32_t> address =
                word ? accessed_address(*word, cpu) : std::nullopt;
            if (number == kAddressErrorLoad && !address) {
                std::optional<uint64_t> target;
                const std::string jump = jumped_to(target);
                return "address error on fetch" +
                       (target ? " from " + hex(static_cast<uint32_t>(*target)) : "") + jump;
            }
            what = std::string(number == kAddressErrorStore ? "address error on store to "
                                                            : "address error on load from ") +
                   (address ? hex(*address) : "?");
        }
        return what + " at " + where(pc);
    }
};

constexpr uint32_t kTlbMissOnLoadOrFetch = 26;

// Whether `instruction` is a jump or branch of MIPS III: it has a delay slot.
bool is_branch(uint32_t instruction) {
    const uint32_t opcode = instruction >> 26;
    const uint32_t rs = (instruction >> 21) & 31;
    const uint32_t rt = (instruction >> 16) & 31;
    return (opcode >= 2 && opcode <= 7) || (opcode >= 0x14 && opcode <= 0x17) ||
           (opcode == 1 && (rt & 0x0c) == 0) ||                // bltz bgez bltzl bgezl, and-link
           (opcode == 0 && ((instruction & 0x3e) == 0x08)) ||  // jr jalr
           (opcode == 0x11 && rs == 8);                        // bc1f bc1t bc1fl bc1tl
}

// Ends velkor-host at an abort() during the run, with the engine left as it
// was, unusable: keeps what the exports wrote, and names the failure.
[[noreturn]] void end_after_abort(const Run& run) {
    std::fflush(stdout);
    const std::string* export_name = run.calling.load();
    std::string line;
    if (export_name != nullptr) {
        line = *export_name + " ended the process (abort(), or an exception it let out that " +
               "velkor-host cannot catch); called at " +
               run.where(run.cpu.read(UC_MIPS_REG_RA) - 8);
    } else {
        // The block being translated starts at the CPU's pc; its faulty
        // branch lies within the longest block.
        const uint64_t start = run.cpu.read(UC_MIPS_REG_PC);
        line = "the guest program stopped: the emulator cannot translate the code at " +
               run.where(start);
        for (uint64_t at = start; at < start + 4 * 512; at += 4) {
            const std::optional<uint32_t> word = run.instruction_at(at);
            const std::optional<uint32_t> next = run.instruction_at(at + 4);
            if (word && next && is_branch(*word) && is_branch(*next)) {
                line = "the guest program stopped: a branch in the delay slot of the branch at " +
                       run.where(at) + ", which the emulator cannot run";
                break;
            }
        }
    }
    use_stderr(g_host_stderr);
    write_to_stderr("velkor-host: " + line + "\n");
    std::_Exit(1);
}

void on_instruction(uc_engine* uc, uint64_t address, uint32_t, void* user) {
    Run& run = *static_cast<Run*>(user);
    const uint64_t base = sign_extended(velkor_guest_memory_base);
    const uint64_t offset = address - base;
    if (offset > run.image.size() - 4) {
        // Fetched through kseg1: guest memory's physical pages, not its
        // addresses. `pc` is still the jump that led here.
        run.stop_outside(address, UC_MEM_FETCH);
        return;
    }
    if (address % 4 != 0) {
        return;  // a fetch that fails next (some builds hook it first): `pc` is the jump
    }
    run.pc = address;
    if (g_stop.load(std::memory_order_relaxed) != 0 || ++run.executed > run.instruction_limit) {
        uc_emu_stop(uc);
        return;
    }
    const uint32_t word = swapped_word(run.image.data() + offset);
    if (is_load_or_store(word)) {
        // The registers are as the access will see them: it has not run
        // yet. An access stays inside its aligned doubleword.
        const uint64_t at = effective_address(word, run.cpu);
        if (at - base >= run.image.size() && at == sign_extended(static_cast<uint32_t>(at))) {
            // Only kseg1 would reach memory; the CPU raises an address
            // error for an address that is not a 32-bit one.
            run.stop_outside(at, is_store(word) ? UC_MEM_WRITE : UC_MEM_READ);
        } else if (is_store(word)) {
            run.mark_stale(at - base);
        }
    } else if (address - run.imports_begin < run.imports_size) {
        run.on_import(address);
    }
}

void on_exception(uc_engine* uc, uint32_t number, void* user) {
    Run& run = *static_cast<Run*>(user);
    if (run.outside || !run.error.empty()) {
        uc_emu_stop(uc);  // the CPU went on to the exception vector
        return;
    }
    if (number == kTlbMissOnLoadOrFetch) {
        // Every load outside guest memory stops at the instruction hook,
        // so this is a fetch from a mapped segment: `pc` is the jump.
        run.stop_outside(run.pc, UC_MEM_FETCH);
        return;
    }
    run.error = "the guest program stopped: " + run.describe_exception(number);
    uc_emu_stop(uc);
}

// A fetch from kseg0 past the end of guest memory; `address` is physical.
bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* user) {
    Run& run = *static_cast<Run*>(user);
    run.stop_outside(sign_extended(velkor_guest_memory_base + static_cast<uint32_t>(address)),
                     type == UC_MEM_FETCH_UNMAPPED   ? UC_MEM_FETCH
                     : type == UC_MEM_WRITE_UNMAPPED ? UC_MEM_WRITE
                                                     : UC_MEM_READ);
    return false;
}

}  // namespace

int run_guest_program(const std::string& program_path, GuestLibrary& library, size_t memory_size,
                      const GuestLimits& limits) {
    if (memory_size == 0 || memory_size % 4096 != 0 || memory_size > (size_t{1} << 29)) {
        throw HostError(
            "guest mode needs a guest memory size that is a multiple of 4096, up to "
            "512 MiB (the directly mapped segment), not " +
            std::to_string(memory_size));
    }
    // A signal from now on stops the program at its first instruction if it
    // comes before that.
    g_stop.store(0);
    const StopSignals signals;
    const std::optional<std::vector<uint8_t>> read =
        read_guest_file(program_path, memory_size + kUnloadedAllowance, g_stop);
    if (!read) {
        const int signal = g_stop.load() - kStopSignal;
        throw HostError("the guest program was stopped by " + std::string(signal_name(signal)) +
                            " while it was read",
                        128 + signal);
    }
    const std::vector<uint8_t>& file = *read;
    const GuestProgram program = read_guest_program(file, program_path, memory_size);
    std::vector<uint8_t> image(memory_size);
    load_guest_program(program, file, image);

    GuestMemory memory(memory_size, GuestMemory::Writes::kTracked);
    Cpu cpu;
    Run run(program, library, cpu, image, memory);
    for (const auto& [address, name] : program.imports) {
        if (!is_host_import(name)) {
            library.prepare(name);
        }
    }
    // The export's copy starts as zeros: every page that holds a byte of a
    // segment's contents is copied before the first call (the rest of a
    // segment is zero in both).
    for (const GuestSegment& segment : program.segments) {
        const uint64_t start = segment.address - velkor_guest_memory_base;
        for (uint64_t at = start / memory.page_size() * memory.page_size();
             at < start + segment.file_size; at += memory.page_size()) {
            run.mark_stale(at);
        }
    }
    run.imports_begin = sign_extended(program.imports_begin);
    run.imports_size = program.imports_end - program.imports_begin;
    if (limits.instructions != 0) {
        run.instruction_limit = limits.instructions;
    }

    uc_engine* uc = cpu.get();
    // kseg0 maps guest addresses 0x80000000 and up onto physical memory from
    // 0; clearing the error level maps the user segment through the TLB.
    Cpu::check(uc_mem_map_ptr(uc, 0, memory_size, UC_PROT_ALL, image.data()),
               "mapping guest memory");
    cpu.write(UC_MIPS_REG_CP0_STATUS,
              (cpu.read(UC_MIPS_REG_CP0_STATUS) | kStatusCu1) & ~uint64_t{kStatusErl});
    const auto top = static_cast<uint32_t>(velkor_guest_memory_base + memory_size);
    cpu.write(UC_MIPS_REG_SP, sign_extended(top - 16));
    if (program.gp) {
        cpu.write(UC_MIPS_REG_GP, sign_extended(*program.gp));
    }
    cpu.write(UC_MIPS_REG_RA, sign_extended(kReturnAddress));

    uc_hook hook;
    Cpu::check(
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_instruction), &run, 1, 0),
        "watching instructions");
    Cpu::check(
        uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), &run, 1, 0),
        "watching CPU exceptions");
    Cpu::check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped),
                           &run, 1, 0),
               "watching accesses outside guest memory");

    uc_err result = UC_ERR_OK;
    {
        const Watchdog watchdog(limits.seconds, run.calling);
        const EndAtAbort end_at_abort(run);
#if !defined(_WIN32)
        if (sigsetjmp(g_abort_return, 1) != 0) {
            end_after_abort(run);
        }
#endif
        result =
            uc_emu_start(uc, sign_extended(program.entry), sign_extended(kReturnAddress), 0, 0);
    }
    if (run.frames_abandoned) {
        throw ExportFault(run.error);
    }
    if (!run.error.empty()) {
        throw HostError(run.error);
    }
    if (run.exited) {
        // A failed check fails the program, however main ended.
        return run.checks_failed > 0 && run.exit_status == 0 ? 1 : run.exit_status;
    }
    const int stop = g_stop.load();
    if (stop == kStopTime) {
        throw HostError("the guest program ran out of time (--timeout " +
                            format_seconds(limits.seconds) + ") at " + run.where(run.pc),
                        kExitTimeLimit);
    }
    if (stop >= kStopSignal) {
        throw HostError("the guest program was stopped by " +
                            std::string(signal_name(stop - kStopSignal)) + " at " +
                            run.where(run.pc),
                        128 + (stop - kStopSignal));
    }
    if (run.executed > run.instruction_limit) {
        throw HostError("the guest program ran out of instructions (--max-instructions " +
                            std::to_string(limits.instructions) + ") at " + run.where(run.pc),
                        kExitInstructionLimit);
    }
    if (run.outside) {
        throw HostError(run.outside_message());
    }
    if (result != UC_ERR_OK) {
        throw HostError(std::string("the guest program stopped: ") + uc_strerror(result) + " at " +
                        run.where(run.pc));
    }
    throw HostError(
        "the guest program returned from its entry point instead of calling guest_exit");
}

}  // namespace velkor_host

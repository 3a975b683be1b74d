#include "guest_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#if defined(__GLIBCXX__) || defined(_LIBCPP_VERSION)
#include <cxxabi.h>
#define VELKOR_HOST_ITANIUM_EXCEPTIONS 1
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velkor_host {
namespace {

size_t system_page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

void protect(uint8_t* start, size_t length, bool readable, bool writable) {
#if defined(_WIN32)
    DWORD old;
    DWORD mode = writable ? PAGE_READWRITE : readable ? PAGE_READONLY : PAGE_NOACCESS;
    if (!VirtualProtect(start, length, mode, &old)) {
        throw HostError("cannot change the protection of guest memory");
    }
#else
    int mode = (readable ? PROT_READ : 0) | (writable ? PROT_WRITE : 0);
    if (mprotect(start, length, mode) != 0) {
        throw HostError("cannot change the protection of guest memory");
    }
#endif
}

}  // namespace

GuestMemory::GuestMemory(size_t size, Writes writes)
    : size_(size), page_size_(system_page_size()), tracked_(writes == Writes::kTracked) {
    if (size == 0 || size % 4 != 0 || size > (size_t{1} << 31)) {
        throw HostError("guest memory size must be a positive multiple of 4 up to 2 GiB, not " +
                        std::to_string(size));
    }
    const size_t page = page_size_;
    const size_t body = (size + page - 1) / page * page;
    if (tracked_ && body != size) {
        throw HostError("tracked guest memory must be whole pages of " + std::to_string(page) +
                        " bytes, not " + std::to_string(size));
    }
    // Guest memory ends where a page does, so that the byte after it faults.
    // Its start is less than a page into the reservation, which then holds
    // the 4 GiB from rdram on and at least one page more.
    mapping_size_ = kGuestAddressSpan + 2 * page;
    const std::string cannot = "cannot reserve the " + std::to_string(mapping_size_) +
                               " bytes of address space that guest memory lies in";
#if defined(_WIN32)
    if (tracked_) {
        map_tracked(body);
    } else {
        mapping_ =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, mapping_size_, MEM_RESERVE, PAGE_NOACCESS));
        if (mapping_ == nullptr) {
            throw HostError(cannot);
        }
        if (VirtualAlloc(mapping_, body, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
            VirtualFree(mapping_, 0, MEM_RELEASE);
            throw HostError("cannot allocate " + std::to_string(size) + " bytes of guest memory");
        }
    }
#else
    void* mapping =
        mmap(nullptr, mapping_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) {
        throw HostError(cannot);
    }
    mapping_ = static_cast<uint8_t*>(mapping);
    if (tracked_) {
        map_tracked(body);
    } else if (mprotect(mapping_, body, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping_, mapping_size_);
        throw HostError("cannot allocate " + std::to_string(size) + " bytes of guest memory");
    }
#endif
    rdram_ = mapping_ + (body - size);
    host_view_ = host_view_ != nullptr ? host_view_ : rdram_;
}

// Tracked memory is one shared memory object mapped twice: read-only at the
// start of the reservation, for exports, and writable elsewhere, for the
// host, which can then bring it up to date without changing any protection.
#if defined(_WIN32)
// Windows: a file mapping of the paging file, viewed twice. A view cannot
// be placed inside a reservation, so the reservation is made, let go, and
// made again as the view and a reservation after it. The view covers whole
// allocation units (64 KiB); its pages past guest memory are made
// inaccessible.
void GuestMemory::map_tracked(size_t body) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t unit = info.dwAllocationGranularity;
    view_size_ = (body + unit - 1) / unit * unit;
    const auto fail = [&](const char* what) {
        return HostError(std::string("cannot map ") + std::to_string(body) +
                         " bytes of tracked guest memory: " + what + " failed (error " +
                         std::to_string(GetLastError()) + ")");
    };
    HANDLE object = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                       static_cast<DWORD>(uint64_t{view_size_} >> 32),
                                       static_cast<DWORD>(view_size_), nullptr);
    if (object == nullptr) {
        throw fail("CreateFileMapping");
    }
    // Another thread could take the address between the two steps: try again.
    for (int attempt = 0; attempt < 16 && mapping_ == nullptr; ++attempt) {
        auto* start =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, mapping_size_, MEM_RESERVE, PAGE_NOACCESS));
        if (start == nullptr) {
            break;
        }
        VirtualFree(start, 0, MEM_RELEASE);
        if (MapViewOfFileEx(object, FILE_MAP_WRITE, 0, 0, view_size_, start) == nullptr) {
            continue;
        }
        if (VirtualAlloc(start + view_size_, mapping_size_ - view_size_, MEM_RESERVE,
                         PAGE_NOACCESS) == nullptr) {
            UnmapViewOfFile(start);
            continue;
        }
        mapping_ = start;
    }
    void* view =
        mapping_ != nullptr ? MapViewOfFile(object, FILE_MAP_WRITE, 0, 0, view_size_) : nullptr;
    CloseHandle(object);  // the views keep it
    if (view == nullptr) {
        if (mapping_ != nullptr) {
            UnmapViewOfFile(mapping_);
            VirtualFree(mapping_ + view_size_, 0, MEM_RELEASE);
        }
        throw fail(mapping_ == nullptr ? "placing the view" : "MapViewOfFile");
    }
    host_view_ = static_cast<uint8_t*>(view);
    DWORD old;
    VirtualProtect(mapping_, body, PAGE_READONLY, &old);
    if (view_size_ > body) {
        VirtualProtect(mapping_ + body, view_size_ - body, PAGE_NOACCESS, &old);
    }
    written_.resize(body / page_size_);
    page_written_.resize(body / page_size_);
}
#else
namespace {

// A shared memory object of `size` bytes that no other process can open,
// as a descriptor, or -1.
int anonymous_shared_memory(size_t size) {
#if defined(__linux__)
    const int fd = memfd_create("velkor guest memory", MFD_CLOEXEC);
#else
    // A name of this process's own, removed at once: only the descriptor is left.
    static std::atomic<unsigned> count{0};
    const std::string name = "/velkor-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        shm_unlink(name.c_str());
    }
#endif
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void GuestMemory::map_tracked(size_t body) {
    const int fd = anonymous_shared_memory(body);
    void* view = MAP_FAILED;
    if (fd >= 0 && mmap(mapping_, body, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
        view = mmap(nullptr, body, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (view == MAP_FAILED) {
        munmap(mapping_, mapping_size_);
        throw HostError("cannot map " + std::to_string(body) +
                        " bytes of tracked guest memory: " + std::strerror(error));
    }
    host_view_ = static_cast<uint8_t*>(view);
    written_.resize(body / page_size_);
    page_written_.resize(body / page_size_);
}
#endif

GuestMemory::~GuestMemory() {
#if defined(_WIN32)
    if (tracked_) {
        UnmapViewOfFile(mapping_);
        VirtualFree(mapping_ + view_size_, 0, MEM_RELEASE);
        UnmapViewOfFile(host_view_);
    } else {
        VirtualFree(mapping_, 0, MEM_RELEASE);
    }
#else
    munmap(mapping_, mapping_size_);
    if (host_view_ != rdram_) {
        munmap(host_view_, size_);
    }
#endif
}

std::string GuestMemory::range() const {
    return hex(velkor_guest_memory_base) + " to " + hex(velkor_guest_memory_base + size_ - 1);
}

bool GuestMemory::contains(uint32_t address, size_t length) const {
    if (address < velkor_guest_memory_base) {
        return false;
    }
    const uint64_t offset = address - velkor_guest_memory_base;
    return offset <= size_ && length <= size_ - offset;
}

uint8_t& GuestMemory::at(uint32_t address) const {
    if (!contains(address, 1)) {
        throw HostError("guest address " + hex(address) + " is outside guest memory (" + range() +
                        ")");
    }
    return host_view_[(address - velkor_guest_memory_base) ^ 3u];
}

void GuestMemory::write(uint32_t address, std::string_view bytes) const {
    at(address);  // names the address alone when it lies outside
    if (!contains(address, bytes.size())) {
        throw HostError(std::to_string(bytes.size()) + " bytes at guest address " + hex(address) +
                        " do not fit in guest memory (" + range() + ")");
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        at(static_cast<uint32_t>(address + i)) = static_cast<uint8_t>(bytes[i]);
    }
}

void GuestMemory::write_word(uint32_t address, uint32_t word) const {
    const char bytes[] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                          static_cast<char>(word >> 8), static_cast<char>(word)};
    write(address, std::string_view(bytes, 4));
}

void GuestMemory::write_text(uint32_t address, std::string_view text) const {
    std::string terminated(text);
    terminated.push_back('\0');
    write(address, terminated);
}

std::string GuestMemory::read(uint32_t address, size_t length) const {
    if (!contains(address, length)) {
        throw HostError(std::to_string(length) + " bytes at guest address " + hex(address) +
                        " are not all in guest memory");
    }
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>(at(static_cast<uint32_t>(address + i)));
    }
    return bytes;
}

void GuestMemory::set_read_only(bool read_only) const {
    const size_t body = (size_ + page_size_ - 1) / page_size_ * page_size_;
    protect(mapping_, body, true, !read_only);
}

void GuestMemory::protect_written() {
    for (size_t i = 0; i < written_count_; ++i) {
        protect(rdram_ + size_t{written_[i]} * page_size_, page_size_, true, false);
        page_written_[written_[i]] = 0;
    }
    written_count_ = 0;
}

void GuestMemory::note_written(uint32_t index) {
    if (page_written_.at(index) == 0) {
        page_written_[index] = 1;
        written_[written_count_++] = index;
    }
}

GuestMemory::Fault GuestMemory::on_fault(const void* address) {
    const auto* byte = static_cast<const uint8_t*>(address);
    if (byte < rdram_ || byte >= mapping_ + mapping_size_) {
        return Fault::kNotMine;  // the bytes before rdram never fault
    }
    const size_t offset = static_cast<size_t>(byte - rdram_);
    if (offset >= size_) {
        return Fault::kOutside;
    }
    const size_t page = offset / page_size_;
    if (!tracked_ || page_written_[page] != 0) {
        return Fault::kNotMine;  // read-only on purpose (set_read_only), say
    }
#if defined(_WIN32)
    DWORD old;
    if (!VirtualProtect(rdram_ + page * page_size_, page_size_, PAGE_READWRITE, &old)) {
        return Fault::kNotMine;
    }
#else
    if (mprotect(rdram_ + page * page_size_, page_size_, PROT_READ | PROT_WRITE) != 0) {
        return Fault::kNotMine;
    }
#endif
    page_written_[page] = 1;
    written_[written_count_++] = static_cast<uint32_t>(page);
    return Fault::kTrackedWrite;
}

// The last export fault's address: what on_export_fault does, so that no
// compiler drops its calls. (The debug preset's velkor-host, which the
// launch configurations run, keeps them calls.)
volatile const void* g_last_export_fault = nullptr;

void on_export_fault(const void* address) { g_last_export_fault = address; }

std::string outside_guest_memory(const std::string& name, const GuestMemory& memory,
                                 uint64_t offset) {
    const std::string range = memory.range();
    if (offset >= kGuestAddressSpan) {
        // The last address the rule reaches, base + 2^32 - 1 modulo 2^32.
        const auto last = static_cast<uint32_t>(velkor_guest_memory_base - 1);
        return name + " read on past guest address " + hex(last) + ", outside guest memory (" +
               range + ")";
    }
    // The guest word that holds the byte: a fault is only as exact as that.
    const auto address = static_cast<uint32_t>(velkor_guest_memory_base + (offset & ~uint64_t{3}));
    return name + " accessed guest address " + hex(address) + ", outside guest memory (" + range +
           ")";
}

std::string type_name(const char* mangled) {
#if defined(VELKOR_HOST_ITANIUM_EXCEPTIONS)
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    return status == 0 && demangled ? demangled.get() : mangled;
#else
    return mangled;  // MSVC's names are readable as they are
#endif
}

std::string exception_line(const std::string& name, const std::string& exception) {
    return name + " let an exception out, " + exception +
           " (an export must catch its own and report through the record)";
}

namespace {

// The export call in progress on this thread, for the fault handler.
struct GuardedCall {
    const std::string* name;
    GuestMemory* memory;
    const CallSite* call_site;
#if !defined(_WIN32)
    sigjmp_buf escape;
    const void* volatile fault = nullptr;
#endif
};
thread_local GuardedCall* t_call = nullptr;

// The whole line for the call's fault at `fault`.
std::string fault_message(const GuardedCall& call, const void* fault) {
    const auto offset =
        static_cast<uint64_t>(static_cast<const uint8_t*>(fault) - call.memory->rdram());
    return outside_guest_memory(*call.name, *call.memory, offset) +
           (*call.call_site ? (*call.call_site)() : std::string());
}

#if defined(_WIN32)
LONG CALLBACK on_access_violation(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    GuardedCall* const call = t_call;
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
        call == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto* address = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
    switch (call->memory->on_fault(address)) {
        case GuestMemory::Fault::kTrackedWrite:
            return EXCEPTION_CONTINUE_EXECUTION;  // the write runs again, now allowed
        case GuestMemory::Fault::kOutside:
            break;
        case GuestMemory::Fault::kNotMine:
            return EXCEPTION_CONTINUE_SEARCH;
    }
    on_export_fault(address);
    std::fflush(stdout);
    std::fprintf(stderr, "velkor-host: %s\n", fault_message(*call, address).c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

void install_fault_handler() {
    static const PVOID handler = AddVectoredExceptionHandler(1, on_access_violation);
    (void)handler;
}
#else
struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

// A fault that is not a guarded call's goes where it went before.
void pass_on(int number, siginfo_t* info, void* context) {
    const struct sigaction& previous = number == SIGSEGV ? g_previous_segv : g_previous_bus;
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(number, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(number);
    } else {
        // The fault happens again once this returns, and now ends the
        // process as it would have without us.
        signal(number, SIG_DFL);
    }
}

void on_fault(int number, siginfo_t* info, void* context) {
    GuardedCall* const call = t_call;
    if (call != nullptr) {
        switch (call->memory->on_fault(info->si_addr)) {
            case GuestMemory::Fault::kTrackedWrite:
                return;  // the write runs again, now allowed
            case GuestMemory::Fault::kOutside:
                on_export_fault(info->si_addr);
                call->fault = info->si_addr;
                siglongjmp(call->escape, 1);
            case GuestMemory::Fault::kNotMine:
                break;
        }
    }
    pass_on(number, info, context);
}

void install_fault_handler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGSEGV, &action, &g_previous_segv) == 0 &&
               sigaction(SIGBUS, &action, &g_previous_bus) == 0;
    }();
    if (!installed) {
        throw HostError("cannot watch exports for faults in guest memory");
    }
}
#endif

#if defined(VELKOR_HOST_ITANIUM_EXCEPTIONS)
// A class's type_info as the Itanium C++ ABI lays it out (2.9.5), read in
// the library's own copy: with one public base at offset 0 (`base`), or
// with several (`bases`, each with its offset and flags).
struct ClassTypeInfo {
    const void* vtable;
    const char* name;
};
struct OneBaseTypeInfo : ClassTypeInfo {
    const ClassTypeInfo* base;
};
struct BaseRecord {
    const ClassTypeInfo* type;
    long offset_flags;  // the offset in the high bits; 1 virtual, 2 public
};
struct ManyBasesTypeInfo : ClassTypeInfo {
    unsigned flags;
    unsigned count;
    BaseRecord bases[1];
};

// The mangled name of `type`. Apple's arm64 libc++ marks a name that may
// not be unique with the pointer's top bit.
std::string_view name_of(const ClassTypeInfo* type) {
    auto name = reinterpret_cast<uintptr_t>(type->name);
#if defined(__APPLE__) && defined(__aarch64__)
    name &= ~(uintptr_t{1} << 63);
#endif
    return reinterpret_cast<const char*>(name);
}

// The name of the type_info class `type` is an object of: its vtable's
// own type_info, just before the vtable's address point.
std::string_view kind_of(const ClassTypeInfo* type) {
    return name_of(*(static_cast<const ClassTypeInfo* const*>(type->vtable) - 1));
}

// Where the std::exception of an object of class `type` lies in it, if the
// class is one or has one as a public base not inherited virtually.
std::optional<long> exception_offset(const ClassTypeInfo* type) {
    if (name_of(type) == "St9exception") {
        return 0;
    }
    const std::string_view kind = kind_of(type);
    if (kind == "N10__cxxabiv120__si_class_type_infoE") {
        return exception_offset(static_cast<const OneBaseTypeInfo*>(type)->base);
    }
    if (kind == "N10__cxxabiv121__vmi_class_type_infoE") {
        const auto* many = static_cast<const ManyBasesTypeInfo*>(type);
        for (unsigned i = 0; i < many->count; ++i) {
            const BaseRecord& base = many->bases[i];
            const std::optional<long> inner =
                (base.offset_flags & 3) == 2 ? exception_offset(base.type) : std::nullopt;
            if (inner) {
                return (base.offset_flags >> 8) + *inner;
            }
        }
    }
    return std::nullopt;
}

// The message of the exception being handled, thrown by a library whose
// std::exception is not this host's, when its class has one: its what(),
// called through the object's own vtable (the ABI's third slot).
std::optional<std::string> foreign_what(const std::type_info& type) {
    // A fundamental type's type_info (int's) is no class's.
    if (kind_of(reinterpret_cast<const ClassTypeInfo*>(&type)).find("class_type_info") ==
        std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<long> offset =
        exception_offset(reinterpret_cast<const ClassTypeInfo*>(&type));
    const std::exception_ptr current = std::current_exception();
    static_assert(sizeof current == sizeof(void*), "an exception_ptr holds the thrown object");
    const char* thrown = nullptr;
    std::memcpy(&thrown, &current, sizeof thrown);
    if (!offset || thrown == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const std::exception*>(thrown + *offset)->what());
}
#endif

// What the exception being handled is, copied out of it while the library
// that threw it is loaded: its type, and its message when it is a
// std::exception. The library carries its own runtime, whose std::exception
// is another type to this host's wherever type identity is the address of
// a type_info (libc++ on Linux); there both come from the exception's own
// header and type_info, which the Itanium ABI lays out alike in every
// runtime.
std::string current_exception_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return type_name(typeid(error).name()) + ": " + error.what();
    } catch (...) {
#if defined(VELKOR_HOST_ITANIUM_EXCEPTIONS)
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (type != nullptr) {
            const std::optional<std::string> what = foreign_what(*type);
            return type_name(type->name()) + (what ? ": " + *what : "");
        }
#endif
        return "an exception of unknown type";
    }
}

// Makes this host's unwinder ready for an exception from a library that
// links its own. GCC's unwinder (libgcc_s) fills its table of register
// sizes on its own first unwind; the library's unwinder hands this host's
// personality routine its frames, whose reads of the table fail an
// assertion (abort) until then. One exception thrown and caught fills it.
void prepare_unwinder() {
    static const bool ready = [] {
        try {
            throw 0;
        } catch (int) {
        }
        return true;
    }();
    (void)ready;
}

// Calls the export; an exception that leaves it becomes a HostError naming
// the export and the exception (the export's frames are unwound first).
void call_catching(const std::string& name, velkor_export_function function, uint8_t* rdram,
                   velkor_context& ctx) {
    prepare_unwinder();
    try {
        function(rdram, &ctx);
    } catch (...) {
        throw HostError(exception_line(name, current_exception_text()));
    }
}

}  // namespace

void call_export(const std::string& name, velkor_export_function function, GuestMemory& memory,
                 velkor_context& ctx, const CallSite& call_site) {
    install_fault_handler();
    GuardedCall call;
    call.name = &name;
    call.memory = &memory;
    call.call_site = &call_site;
    struct Active {
        explicit Active(GuardedCall* call) : outer(t_call) { t_call = call; }
        ~Active() { t_call = outer; }
        GuardedCall* outer;
    } active(&call);
#if defined(_WIN32)
    call_catching(name, function, memory.rdram(), ctx);
#else
    if (sigsetjmp(call.escape, 1) == 0) {
        call_catching(name, function, memory.rdram(), ctx);
        return;
    }
    throw ExportFault(fault_message(call, call.fault));
#endif
}

}  // namespace velkor_host

/*
 * Runs exports of an extension library on guest memory and catches those that stray outside it.
 * Guest memory lies at the start of a large inaccessible reservation, so a wrong guest address
 * faults instead of reaching host data. call_export() notes the call in a thread-local record, and
 * the fault handler asks that call's GuestMemory what the fault means. A first write to a tracked
 * page is noted and allowed, an access outside becomes an error, and other faults go to earlier
 * handlers. GuestArguments sets up the registers and stack before a call, and ExtensionLibrary
 * supplies the function.
 */
#include "guest_host.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#if defined(__APPLE__)
#include <mach/mach.h>
#else
#include <elf.h>
#include <link.h>
#endif
#include <dlfcn.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velkor_host {
namespace {

// Two characters for the prefix and at most 16 digits fit in the buffer. to_chars() writes no
// terminator, so the string is cut at `end`. Digits are not padded: 0 gives 0x0.
std::string hex(uint64_t value) {
    char buffer[19];
    auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16).ptr;
    buffer[0] = '0';
    buffer[1] = 'x';
    return std::string(buffer, end);
}

size_t system_page_size() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// `start` must lie on a page boundary, as mprotect() demands.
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

#if defined(_WIN32)
// Call this straight after the call that failed, before another one replaces the thread's last
// error.
std::string last_error_text() {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, GetLastError(), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // FormatMessageA() returns 0 when it has no text for the error, and the bare number then
    // serves.
    std::string result =
        length ? std::string(text, length) : "error " + std::to_string(GetLastError());
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, and LocalFree() is its
    // counterpart.
    LocalFree(text);
    // System messages end with a full stop and a line break, which would split the one-line error
    // they become part of.
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}
#endif

}  // namespace

GuestMemory::GuestMemory(size_t size, Writes writes)
    : size_(size), page_size_(system_page_size()), tracked_(writes == Writes::kTracked) {
    // 2 GiB from 0x80000000 reaches the end of the 32-bit address space. Whole words are needed
    // because at() finds a byte by its place within its word.
    if (size == 0 || size % 4 != 0 || size > (size_t{1} << 31)) {
        throw HostError("guest memory size must be a positive multiple of 4 up to 2 GiB, not " +
                        std::to_string(size));
    }
    const size_t page = page_size_;
    // Rounds up to whole pages. With 4096-byte pages, 5000 bytes give a body of 8192, and rdram_
    // then starts 3192 bytes into the mapping.
    const size_t body = (size + page - 1) / page * page;
    // Tracking works by page number counted from rdram_, so rdram_ must itself start a page. It
    // does only when nothing was rounded up.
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
    // This takes address space only. Just the body is committed below, and the rest stays
    // inaccessible so that touching it faults.
    mapping_ =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, mapping_size_, MEM_RESERVE, PAGE_NOACCESS));
    if (mapping_ == nullptr) {
        throw HostError(cannot);
    }
    if (tracked_ || VirtualAlloc(mapping_, body, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the reservation
        // is released by hand. The same holds for the munmap() calls on the other platforms.
        VirtualFree(mapping_, 0, MEM_RELEASE);
        throw HostError(tracked_
                            ? "tracked guest memory needs Linux"
                            : "cannot allocate " + std::to_string(size) + " bytes of guest memory");
    }
#else
    // PROT_NONE makes the whole span fault when touched, and MAP_NORESERVE asks that no swap space
    // be set aside for its 4 GiB.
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
    // Untracked memory has a single view, which both the host and the exports use. The destructor
    // compares the two pointers to learn whether there is a second mapping to release.
    host_view_ = host_view_ != nullptr ? host_view_ : rdram_;
}

#if !defined(_WIN32)
// Tracked memory is one shared memory object mapped twice: read-only at the
// start of the reservation, for exports, and writable elsewhere, for the
// host, which can then bring it up to date without changing any protection.
void GuestMemory::map_tracked(size_t body) {
#if defined(__linux__)
    const int fd = memfd_create("velkor guest memory", MFD_CLOEXEC);
    void* view = MAP_FAILED;
    // MAP_FIXED puts the object in place of the reservation's first pages, so the inaccessible
    // part still follows it directly.
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(body)) == 0 &&
        mmap(mapping_, body, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
        view = mmap(nullptr, body, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (fd >= 0) {
        // The mappings keep the memory object alive, so the descriptor is no longer needed.
        close(fd);
    }
    if (view == MAP_FAILED) {
        // This also removes the read-only view, if it was made, since that lies within the
        // reservation.
        munmap(mapping_, mapping_size_);
        throw HostError("cannot map " + std::to_string(body) +
                        " bytes of tracked guest memory: " + std::strerror(errno));
    }
    host_view_ = static_cast<uint8_t*>(view);
    // There is one slot per page from the start, so the fault handler never has to allocate. It
    // cannot run past the end either, because page_written_ lets a page in once until
    // protect_written() clears it.
    written_.resize(body / page_size_);
    page_written_.resize(body / page_size_);
#else
    (void)body;
    munmap(mapping_, mapping_size_);
    throw HostError("tracked guest memory needs Linux");
#endif
}
#endif

GuestMemory::~GuestMemory() {
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    munmap(mapping_, mapping_size_);
    if (host_view_ != rdram_) {
        // A second view exists only for tracked memory, where size_ is a whole number of pages and
        // so equals the mapped length.
        munmap(host_view_, size_);
    }
#endif
}

bool GuestMemory::contains(uint32_t address, size_t length) const {
    if (address < velkor_guest_memory_base) {
        return false;
    }
    const uint64_t offset = address - velkor_guest_memory_base;
    // The length is compared with what is left after the offset, so no sum can overflow. In 0x1000
    // bytes of memory, 4 bytes at 0x80000ffc fit and 8 do not.
    return offset <= size_ && length <= size_ - offset;
}

uint8_t& GuestMemory::at(uint32_t address) const {
    if (!contains(address, 1)) {
        throw HostError("guest address " + hex(address) + " is outside guest memory (" +
                        hex(velkor_guest_memory_base) + " to " + hex(velkor_guest_memory_base + size_ - 1) + ")");
    }
    // The bytes of each word are held in reverse, so guest offsets 0, 1, 2 and 3 are at indexes 3,
    // 2, 1 and 0. Going through host_view_ lets the host write tracked memory while the exports'
    // view is read-only, and such writes are not recorded.
    return host_view_[(address - velkor_guest_memory_base) ^ 3u];
}

void GuestMemory::write(uint32_t address, std::string_view bytes) const {
    at(address);  // names the address alone when it lies outside
    // The whole range is checked before the first byte is stored, so a write that does not fit
    // changes nothing.
    if (!contains(address, bytes.size())) {
        throw HostError(std::to_string(bytes.size()) + " bytes at guest address " + hex(address) +
                        " do not fit in guest memory (" + hex(velkor_guest_memory_base) + " to " +
                        hex(velkor_guest_memory_base + size_ - 1) + ")");
    }
    // A plain memcpy() would put the bytes in the wrong places, because the reversal happens
    // within each word. Going byte by byte also allows unaligned addresses.
    for (size_t i = 0; i < bytes.size(); ++i) {
        at(static_cast<uint32_t>(address + i)) = static_cast<uint8_t>(bytes[i]);
    }
}

void GuestMemory::write_text(uint32_t address, std::string_view text) const {
    std::string terminated(text);
    // The terminator counts towards what has to fit in guest memory.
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
    // rdram_ may start in the middle of a page, so the protection covers whole pages from the
    // start of the mapping.
    const size_t body = (size_ + page_size_ - 1) / page_size_ * page_size_;
    protect(mapping_, body, true, !read_only);
}

void GuestMemory::protect_written() {
    // Makes the recorded pages read-only again, so that the next write to one of them is noted
    // afresh. The cost depends on the pages written, not on the size of memory.
    for (size_t i = 0; i < written_count_; ++i) {
        protect(rdram_ + size_t{written_[i]} * page_size_, page_size_, true, false);
        page_written_[written_[i]] = 0;
    }
    written_count_ = 0;
}

GuestMemory::Fault GuestMemory::on_fault(const void* address) {
    const auto* byte = static_cast<const uint8_t*>(address);
    if (byte < rdram_ || byte >= mapping_ + mapping_size_) {
        return Fault::kNotMine;  // the bytes before rdram never fault
    }
    const size_t offset = static_cast<size_t>(byte - rdram_);
    // This is the inaccessible part after guest memory, so an access here came from an address
    // outside it.
    if (offset >= size_) {
        return Fault::kOutside;
    }
    const size_t page = offset / page_size_;
    // Tracked pages can be read, so a fault on an unmarked one is its first write. A page already
    // marked is writable as far as tracking goes, so its fault has another cause.
    if (!tracked_ || page_written_[page] != 0) {
        return Fault::kNotMine;  // read-only on purpose (set_read_only), say
    }
#if !defined(_WIN32)
    // The page must be writable before the handler returns, or the repeated write would fault
    // again. If that cannot be done, the fault is passed on.
    if (mprotect(rdram_ + page * page_size_, page_size_, PROT_READ | PROT_WRITE) != 0) {
        return Fault::kNotMine;
    }
#endif
    // The flag and the list change together: the flag answers quickly whether a page is listed,
    // and the list lets protect_written() visit only those pages.
    page_written_[page] = 1;
    written_[written_count_++] = static_cast<uint32_t>(page);
    return Fault::kTrackedWrite;
}

namespace {

// The export call in progress on this thread, for the fault handler.
struct GuardedCall {
    const std::string* name;
    GuestMemory* memory;
#if !defined(_WIN32)
    sigjmp_buf escape;
    // The handler sets this after sigsetjmp() and it is read after the jump back. Without
    // volatile, the value of a local changed in between would be indeterminate.
    const void* volatile fault = nullptr;
#endif
};
// A fault is handled on the thread that caused it, so each thread needs its own record. It is null
// while the thread has no export running.
thread_local GuardedCall* t_call = nullptr;

std::string outside_message(const std::string& name, const GuestMemory& memory, const void* fault) {
    const auto offset = static_cast<uint64_t>(static_cast<const uint8_t*>(fault) - memory.rdram());
    const std::string range = hex(velkor_guest_memory_base) + " to " + hex(velkor_guest_memory_base + memory.size() - 1);
    // Guest addresses start at 0x80000000 and wrap to 0 after 0xffffffff. Offset 0x80000010 is
    // thus guest address 0x10, and offset 0xffffffff is 0x7fffffff. Beyond that, no guest address
    // is left to name.
    if (offset >= kGuestAddressSpan) {
        return name + " read on past guest address 0x7fffffff, outside guest memory (" + range +
               ")";
    }
    // The guest word that holds the byte: a fault is only as exact as that.
    const auto address = static_cast<uint32_t>(velkor_guest_memory_base + (offset & ~uint64_t{3}));
    return name + " accessed guest address " + hex(address) + ", outside guest memory (" + range +
           ")";
}

#if defined(_WIN32)
LONG CALLBACK on_access_violation(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    GuardedCall* const call = t_call;
    // An access violation carries the address it touched as its second parameter, so there must be
    // at least two.
    if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 ||
        call == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const auto* address = reinterpret_cast<const void*>(record.ExceptionInformation[1]);
    // Tracked memory cannot be created on Windows, so the only fault to deal with here is one
    // outside guest memory.
    if (call->memory->on_fault(address) != GuestMemory::Fault::kOutside) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // _Exit() flushes no streams, so earlier output is written out first and keeps its place
    // before the error.
    std::fflush(stdout);
    std::fprintf(stderr, "velkor-host: %s\n",
                 outside_message(*call->name, *call->memory, address).c_str());
    std::fflush(stderr);
    // The process ends here, in the middle of the export, without running destructors or exit
    // handlers. Callers on Windows therefore get no HostError for such a fault.
    std::_Exit(1);
}

void install_fault_handler() {
    // A static is initialised once, so repeated and concurrent calls register one handler. The 1
    // puts it ahead of the handlers already there.
    static const PVOID handler = AddVectoredExceptionHandler(1, on_access_violation);
    (void)handler;
}
#else
struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

// A fault that is not a guarded call's goes where it went before.
void pass_on(int number, siginfo_t* info, void* context) {
    const struct sigaction& previous = number == SIGSEGV ? g_previous_segv : g_previous_bus;
    // SA_SIGINFO tells which of the two handler fields is the valid one. An earlier setting of
    // "ignore" is treated like the default, because returning from an ignored fault would only
    // repeat it.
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
                call->fault = info->si_addr;
                // Jumps back into call_export(), dropping the export's frames without running
                // their destructors. The address has to be stored first, since it is all that the
                // error message learns of the fault.
                siglongjmp(call->escape, 1);
            case GuestMemory::Fault::kNotMine:
                break;
        }
    }
    pass_on(number, info, context);
}

void install_fault_handler() {
    // The handlers are installed once, at the first call. Doing it again would save our own
    // handler as the previous one, and pass_on() would then call itself without end. A failure is
    // remembered too, so later calls also throw.
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = on_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        // Platforms differ in whether touching a protected page raises SIGSEGV or SIGBUS, so both
        // are watched.
        return sigaction(SIGSEGV, &action, &g_previous_segv) == 0 &&
               sigaction(SIGBUS, &action, &g_previous_bus) == 0;
    }();
    if (!installed) {
        throw HostError("cannot watch exports for faults in guest memory");
    }
}
#endif

}  // namespace

void call_export(const std::string& name, velkor_export_function function, GuestMemory& memory,
                 velkor_context& ctx) {
    // The handler must be in place before guest memory is touched, and the record must be active
    // before the export runs.
    install_fault_handler();
    GuardedCall call;
    call.name = &name;
    call.memory = &memory;
    struct Active {
        // The outer call is kept and put back on leaving, so exports may be called from within one
        // another. The destructor does this on a normal return and when an exception leaves.
        explicit Active(GuardedCall* call) : outer(t_call) { t_call = call; }
        ~Active() { t_call = outer; }
        GuardedCall* outer;
    } active(&call);
#if defined(_WIN32)
    function(memory.rdram(), &ctx);
#else
    // This gives 0 when called and 1 when the handler jumps back. The argument 1 saves the signal
    // mask: without it the signal would stay blocked after the jump, and the next fault would end
    // the process.
    if (sigsetjmp(call.escape, 1) == 0) {
        function(memory.rdram(), &ctx);
        return;
    }
    // Whatever the export had already done to `ctx` and to guest memory remains.
    throw HostError(outside_message(name, memory, call.fault));
#endif
}

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
    std::error_code error;
    // With an error code passed, a path that cannot be examined counts as no file instead of
    // throwing a filesystem exception.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw HostError("no such file: " + path);
    }
    // A path without a folder would send the loader searching its own
    // folders for a library of that name: the file checked is the one loaded.
    std::filesystem::path load_path(path);
    if (load_path.is_relative()) {
        load_path = std::filesystem::absolute(load_path, error);
    }
#if defined(_WIN32)
    handle_ = LoadLibraryW(load_path.make_preferred().c_str());
    if (handle_ == nullptr) {
        throw HostError("cannot load " + path + " as a library: " + last_error_text());
    }
#else
    // RTLD_NOW makes an unresolved symbol fail here, with a message, and not in the middle of a
    // call. RTLD_LOCAL keeps the library's symbols from being used to resolve those of others.
    handle_ = dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw HostError("cannot load " + path + " as a library: " + dlerror());
    }
#endif
}

ExtensionLibrary::~ExtensionLibrary() {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    // Functions obtained from this library must not be called after this.
    dlclose(handle_);
#endif
}

// The loader's lookup also finds what the library's dependencies export (a
// C library's system, say): only a symbol of the library itself is its
// export.
void* ExtensionLibrary::find(const std::string& name) const {
#if defined(_WIN32)
    const auto module = static_cast<HMODULE>(handle_);
    void* symbol = reinterpret_cast<void*>(GetProcAddress(module, name.c_str()));
    // The flags below look a module up by an address inside it and leave its reference count
    // alone, so there is nothing to free afterwards.
    HMODULE owner = nullptr;
    // A forwarded export resolves into another DLL.
    if (symbol == nullptr ||
        !GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(symbol), &owner) ||
        owner != module) {
        return nullptr;
    }
    return symbol;
#else
    void* symbol = dlsym(handle_, name.c_str());
    Dl_info info;
    // dladdr() returns 0 on failure, unlike most calls here.
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    // The object that holds the symbol, opened again by its name, is the
    // library itself when it has the library's handle.
    void* owner = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (owner == nullptr) {
        return nullptr;
    }
    // RTLD_NOLOAD loads nothing but still adds a reference, which is given back here. The handle
    // can be compared afterwards because this object holds a reference of its own.
    dlclose(owner);
    return owner == handle_ ? symbol : nullptr;
#endif
}

namespace {

// Whether the export at `symbol` is code rather than data.
bool is_function(void* symbol) {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION region;
    const DWORD executable =
        PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Windows exports carry no type, so the protection of the page that holds the symbol decides.
    return VirtualQuery(symbol, &region, sizeof region) != 0 && (region.Protect & executable) != 0;
#elif defined(__APPLE__)
    auto address = reinterpret_cast<vm_address_t>(symbol);
    vm_size_t size = 0;
    vm_region_basic_info_data_64_t region;
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object = MACH_PORT_NULL;
    // vm_region_64() moves on to the next region when the address lies in none, so the result must
    // be checked to start at or before the symbol.
    return vm_region_64(mach_task_self(), &address, &size, VM_REGION_BASIC_INFO_64,
                        reinterpret_cast<vm_region_info_t>(&region), &count,
                        &object) == KERN_SUCCESS &&
           address <= reinterpret_cast<vm_address_t>(symbol) &&
           (region.protection & VM_PROT_EXECUTE) != 0;
#else
    Dl_info info;
    void* entry = nullptr;
    // The symbol table entry records the type, which the address alone does not show. Without an
    // entry the export counts as data.
    if (dladdr1(symbol, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
        return false;
    }
    const int type = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info);
    return type == STT_FUNC || type == STT_GNU_IFUNC;
#endif
}

}  // namespace

velkor_export_function ExtensionLibrary::function(const std::string& name) const {
    void* symbol = find(name);
    if (symbol == nullptr) {
        throw HostError(path_ + " has no export named " + name);
    }
    if (!is_function(symbol)) {
        throw HostError(path_ + "'s export " + name + " is data, not a function");
    }
    // The cast cannot check the signature: a function with other parameters gets through.
    return reinterpret_cast<velkor_export_function>(symbol);
}

uint32_t ExtensionLibrary::api_version() const {
    // The version is a variable, so it is looked up with find(). function() would refuse it as
    // data.
    const void* symbol = find("velkor_api_version");
    if (symbol == nullptr) {
        throw HostError(path_ + " has no export named velkor_api_version");
    }
    uint32_t version;
    std::memcpy(&version, symbol, sizeof version);
    return version;
}

uint64_t parse_number(std::string_view text, std::string_view what) {
    const std::string original(text);
    int base = 10;
    // from_chars() does not accept the prefix itself, so it is removed here. A bare "0x" is too
    // short for this, is read as decimal and fails at the x. Leading zeros do not mean octal: 010
    // is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be used up, so 12k is refused, as are signs and values above 64 bits.
    // The message shows the original text, prefix included.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw HostError("invalid " + std::string(what) + ": " + original);
    }
    return value;
}

double parse_seconds(std::string_view text, std::string_view what) {
    const std::string terminated(text);
    char* end = nullptr;
    const double seconds = std::strtod(terminated.c_str(), &end);
    // strtod() by itself also takes leading spaces, signs, "inf" and "nan". Requiring a digit or a
    // point first rules these out.
    const bool starts_as_a_number =
        !terminated.empty() &&
        (std::isdigit(static_cast<unsigned char>(terminated[0])) != 0 || terminated[0] == '.');
    // The range is tested in the positive and then negated, so that a NaN would fail as well. Text
    // such as 1e999 becomes infinity and exceeds the limit.
    if (!starts_as_a_number || end != terminated.c_str() + terminated.size() ||
        !(seconds >= 0 && seconds <= 1e9)) {
        throw HostError("invalid " + std::string(what) + ": " + terminated +
                        " (a number of seconds, 0 for none)");
    }
    return seconds;
}

GuestArguments& GuestArguments::add_word(uint32_t value) {
    arguments_.push_back({Kind::kWord, value});
    return *this;
}

GuestArguments& GuestArguments::add_int64(uint64_t value) {
    arguments_.push_back({Kind::kPair, value});
    return *this;
}

GuestArguments& GuestArguments::add_float(float value) {
    // The bits are kept as they are, not converted to an integer: 1.0f is stored as 0x3f800000.
    arguments_.push_back({Kind::kFloat, std::bit_cast<uint32_t>(value)});
    return *this;
}

GuestArguments& GuestArguments::add_double(double value) {
    arguments_.push_back({Kind::kDouble, std::bit_cast<uint64_t>(value)});
    return *this;
}

int GuestArguments::word_count() const {
    int words = 0;
    for (const Argument& argument : arguments_) {
        const bool pair = argument.kind == Kind::kPair || argument.kind == Kind::kDouble;
        // A pair starts at an even word, so an odd count first skips one. A word followed by a
        // 64-bit value takes 1 + 1 + 2 = 4 words.
        words += pair ? words % 2 + 2 : 1;
    }
    return words;
}

uint32_t GuestArguments::frame_size() const {
    // The o32 ABI reserves stack space for the first four words even though registers carry them,
    // so the frame is never smaller than 16 bytes.
    const int words = word_count() > 4 ? word_count() : 4;
    // Rounds up to a multiple of 8 to keep the stack pointer aligned: five words are 20 bytes and
    // give a frame of 24.
    return static_cast<uint32_t>((4 * words + 7) / 8 * 8);
}

void GuestArguments::place(velkor_context& ctx, const GuestMemory& memory, uint32_t sp) const {
    // Pairs start at even words, so with this alignment those on the stack lie at multiples of 8.
    if (sp % 8 != 0) {
        throw HostError("the stack pointer " + hex(sp) + " is not a multiple of 8");
    }
    const auto sign_extended = [](uint32_t word) {
        // A 64-bit MIPS register holds a 32-bit value sign-extended, so 0x80001000 becomes
        // 0xffffffff80001000.
        return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(word)));
    };
    const auto put_word = [&](int k, uint32_t word) {
        gpr* const registers[] = {&ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7};
        // Words 0 to 3 go in r4 to r7 and their stack slots are left unwritten. Word 4 is the
        // first on the stack, at sp + 16.
        if (k < 4) {
            *registers[k] = sign_extended(word);
            return;
        }
        // Big-endian, as guest code stores it.
        const char bytes[] = {static_cast<char>(word >> 24), static_cast<char>(word >> 16),
                              static_cast<char>(word >> 8), static_cast<char>(word)};
        memory.write(sp + 4u * static_cast<uint32_t>(k), std::string_view(bytes, 4));
    };
    ctx.r29 = sign_extended(sp);
    int word = 0;
    int float_registers = 0;
    bool only_floats_so_far = true;
    for (const Argument& argument : arguments_) {
        const bool pair = argument.kind == Kind::kPair || argument.kind == Kind::kDouble;
        const bool floating = argument.kind == Kind::kFloat || argument.kind == Kind::kDouble;
        if (pair) {
            word += word % 2;
        }
        // Only leading floating-point arguments, at most two, go in f12 and f14. They still use up
        // their words: a double and then a word put the word in r6. A word and then a double put
        // the double in r6 and r7.
        if (floating && only_floats_so_far && float_registers < 2) {
            fpr& reg = float_registers++ == 0 ? ctx.f12 : ctx.f14;
            if (argument.kind == Kind::kFloat) {
                reg.u32l = static_cast<uint32_t>(argument.bits);
            } else {
                reg.u64 = argument.bits;
            }
        } else if (pair) {
            // The high half comes first, as on a big-endian machine: 0x0000000100000002 as the
            // first argument puts 1 in r4 and 2 in r5.
            put_word(word, static_cast<uint32_t>(argument.bits >> 32));
            put_word(word + 1, static_cast<uint32_t>(argument.bits));
        } else {
            put_word(word, static_cast<uint32_t>(argument.bits));
        }
        // Once a word or 64-bit integer has appeared, later floating-point arguments travel as
        // words, even if f12 and f14 are still free.
        only_floats_so_far = only_floats_so_far && floating;
        word += pair ? 2 : 1;
    }
}

}  // namespace velkor_host

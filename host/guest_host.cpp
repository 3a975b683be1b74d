#include "guest_host.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace velkor_host {
namespace {

std::string hex(uint64_t value) {
    char buffer[19];
    auto end = std::to_chars(buffer + 2, buffer + sizeof buffer, value, 16).ptr;
    buffer[0] = '0';
    buffer[1] = 'x';
    return std::string(buffer, end);
}

size_t page_size() {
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

#if defined(_WIN32)
std::string last_error_text() {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, GetLastError(), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result =
        length ? std::string(text, length) : "error " + std::to_string(GetLastError());
    LocalFree(text);
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}
#endif

}  // namespace

GuestMemory::GuestMemory(size_t size) : size_(size) {
    if (size == 0 || size % 4 != 0 || size > (size_t{1} << 31)) {
        throw HostError("guest memory size must be a positive multiple of 4 up to 2 GiB, not " +
                        std::to_string(size));
    }
    const size_t page = page_size();
    const size_t body = (size + page - 1) / page * page;
    mapping_size_ = body + page;
#if defined(_WIN32)
    mapping_ = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, mapping_size_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (mapping_ == nullptr) {
        throw HostError("cannot allocate " + std::to_string(size) + " bytes of guest memory");
    }
#else
    void* mapping =
        mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        throw HostError("cannot allocate " + std::to_string(size) + " bytes of guest memory");
    }
    mapping_ = static_cast<uint8_t*>(mapping);
#endif
    // Guest memory ends exactly where the guard page begins.
    rdram_ = mapping_ + (body - size);
    protect(mapping_ + body, page, false, false);
}

GuestMemory::~GuestMemory() {
#if defined(_WIN32)
    VirtualFree(mapping_, 0, MEM_RELEASE);
#else
    munmap(mapping_, mapping_size_);
#endif
}

bool GuestMemory::contains(uint32_t address, size_t length) const {
    if (address < kGuestBase) {
        return false;
    }
    const uint64_t offset = address - kGuestBase;
    return offset <= size_ && length <= size_ - offset;
}

uint8_t& GuestMemory::at(uint32_t address) const {
    if (!contains(address, 1)) {
        throw HostError("guest address " + hex(address) + " is outside guest memory (" +
                        hex(kGuestBase) + " to " + hex(kGuestBase + size_ - 1) + ")");
    }
    return rdram_[(address - kGuestBase) ^ 3u];
}

void GuestMemory::write(uint32_t address, std::string_view bytes) const {
    at(address);  // names the address alone when it lies outside
    if (!contains(address, bytes.size())) {
        throw HostError(std::to_string(bytes.size()) + " bytes at guest address " + hex(address) +
                        " do not fit in guest memory (" + hex(kGuestBase) + " to " +
                        hex(kGuestBase + size_ - 1) + ")");
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
        at(static_cast<uint32_t>(address + i)) = static_cast<uint8_t>(bytes[i]);
    }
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
    protect(mapping_, mapping_size_ - page_size(), true, !read_only);
}

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw HostError("no such file: " + path);
    }
#if defined(_WIN32)
    handle_ = LoadLibraryA(path.c_str());
    if (handle_ == nullptr) {
        throw HostError("cannot load " + path + " as a library: " + last_error_text());
    }
#else
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw HostError("cannot load " + path + " as a library: " + dlerror());
    }
#endif
}

ExtensionLibrary::~ExtensionLibrary() {
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* ExtensionLibrary::find(const std::string& name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name.c_str()));
#else
    return dlsym(handle_, name.c_str());
#endif
}

velkor_export_function ExtensionLibrary::function(const std::string& name) const {
    void* symbol = find(name);
    if (symbol == nullptr) {
        throw HostError(path_ + " has no export named " + name);
    }
    return reinterpret_cast<velkor_export_function>(symbol);
}

uint32_t ExtensionLibrary::api_version() const {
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
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw HostError("invalid " + std::string(what) + ": " + original);
    }
    return value;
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
        words += pair ? words % 2 + 2 : 1;
    }
    return words;
}

uint32_t GuestArguments::frame_size() const {
    const int words = word_count() > 4 ? word_count() : 4;
    return static_cast<uint32_t>((4 * words + 7) / 8 * 8);
}

void GuestArguments::place(velkor_context& ctx, const GuestMemory& memory, uint32_t sp) const {
    if (sp % 8 != 0) {
        throw HostError("the stack pointer " + hex(sp) + " is not a multiple of 8");
    }
    const auto sign_extended = [](uint32_t word) {
        return static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(word)));
    };
    const auto put_word = [&](int k, uint32_t word) {
        gpr* const registers[] = {&ctx.r4, &ctx.r5, &ctx.r6, &ctx.r7};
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
        if (floating && only_floats_so_far && float_registers < 2) {
            fpr& reg = float_registers++ == 0 ? ctx.f12 : ctx.f14;
            if (argument.kind == Kind::kFloat) {
                reg.u32l = static_cast<uint32_t>(argument.bits);
            } else {
                reg.u64 = argument.bits;
            }
        } else if (pair) {
            put_word(word, static_cast<uint32_t>(argument.bits >> 32));
            put_word(word + 1, static_cast<uint32_t>(argument.bits));
        } else {
            put_word(word, static_cast<uint32_t>(argument.bits));
        }
        only_floats_so_far = only_floats_so_far && floating;
        word += pair ? 2 : 1;
    }
}

}  // namespace velkor_host

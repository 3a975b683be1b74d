/*
 * Opens a library through the platform's loader and resolves names against that one handle. The
 * constructor either obtains a handle or throws, so the other methods use handle_ without testing
 * it. find() is the base of both lookups: it drops symbols that belong to another module,
 * function() then also requires the symbol to be code, and api_version() reads it as data.
 * Addresses obtained here are good only while the object lives, since its destructor gives the
 * handle back.
 */
#include "extension_library.h"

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
#endif

namespace velkor_host {

#if defined(_WIN32)
namespace {

std::string last_error_text() {
    char* text = nullptr;
    DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, GetLastError(), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result =
        length ? std::string(text, length) : "error " + std::to_string(GetLastError());
    // FormatMessageA allocated this buffer itself, so it is released here once its text has been
    // copied. When formatting failed the pointer is still null, which LocalFree accepts.
    LocalFree(text);
    // System messages end in a full stop and a line break, which would spoil an error that ends in
    // this text: "Not found.\r\n" becomes "Not found".
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == '.')) {
        result.pop_back();
    }
    return result;
}

}  // namespace
#endif

ExtensionLibrary::ExtensionLibrary(const std::string& path) : path_(path) {
    std::error_code error;
    // status() follows symbolic links, so a link to a library is accepted. With the error_code
    // form a failed query does not throw but leaves a status that exists() rejects, and it is
    // reported as a missing file.
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
        throw HostError("no such file: " + path);
    }
    if (std::filesystem::is_directory(status)) {
        throw HostError(path + " is a directory, not a library");
    }
    if (!std::filesystem::is_regular_file(status)) {
        throw HostError(path + " is not a library: not a regular file");
    }
    // A path without a folder would send the loader searching its own
    // folders for a library of that name: the file checked is the one loaded.
    std::filesystem::path load_path(path);
    if (load_path.is_relative()) {
        load_path = std::filesystem::absolute(load_path, error);
    }
#if defined(_WIN32)
    // make_preferred() changes load_path in place to use backslashes, the separator LoadLibraryW
    // expects.
    handle_ = LoadLibraryW(load_path.make_preferred().c_str());
    if (handle_ == nullptr) {
        throw HostError("cannot load " + path + " as a library: " + last_error_text());
    }
#else
    // RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first
    // call. RTLD_LOCAL keeps the library's symbols from satisfying references in libraries loaded
    // later.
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
    // FROM_ADDRESS has the second argument taken as an address inside a module instead of a name.
    // UNCHANGED_REFCOUNT adds no reference, so `owner` needs no FreeLibrary.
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
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return nullptr;
    }
    // The object that holds the symbol, opened again by its name, is the
    // library itself when it has the library's handle.
    void* owner = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    // RTLD_NOLOAD gives null for an object that is not already loaded, so this lookup never brings
    // in a new library.
    if (owner == nullptr) {
        return nullptr;
    }
    // A successful dlopen adds a reference even with RTLD_NOLOAD, and it is dropped at once. Only
    // the handle's value is compared afterwards.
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
    // Windows export tables do not say whether a symbol is code, so the protection of its page
    // decides. A failed query counts as data.
    return VirtualQuery(symbol, &region, sizeof region) != 0 && (region.Protect & executable) != 0;
#elif defined(__APPLE__)
    auto address = reinterpret_cast<vm_address_t>(symbol);
    vm_size_t size = 0;
    vm_region_basic_info_data_64_t region;
    mach_msg_type_number_t count = VM_REGION_BASIC_INFO_COUNT_64;
    mach_port_t object = MACH_PORT_NULL;
    // When the address lies in no region, vm_region_64 moves on to the next one and updates
    // `address`. The comparison with the symbol below rules that case out.
    return vm_region_64(mach_task_self(), &address, &size, VM_REGION_BASIC_INFO_64,
                        reinterpret_cast<vm_region_info_t>(&region), &count,
                        &object) == KERN_SUCCESS &&
           address <= reinterpret_cast<vm_address_t>(symbol) &&
           (region.protection & VM_PROT_EXECUTE) != 0;
#else
    Dl_info info;
    void* entry = nullptr;
    // An ELF symbol states its own type, so the symbol table decides here and not the page
    // protection. An address without a symbol entry counts as data.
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
        throw HostError(path_ + " has no export named " + printable(name));
    }
    if (!is_function(symbol)) {
        throw HostError(path_ + "'s export " + printable(name) + " is data, not a function");
    }
    // The loader gives a bare address, so nothing here can check the signature: the caller must
    // name an export that really has this type.
    return reinterpret_cast<velkor_export_function>(symbol);
}

uint32_t ExtensionLibrary::api_version() const {
    const void* symbol = find("velkor_api_version");
    if (symbol == nullptr) {
        throw HostError(path_ + " has no export named velkor_api_version");
    }
    uint32_t version;
    // The symbol is the address of the variable, not its value, so four bytes are copied from
    // there.
    std::memcpy(&version, symbol, sizeof version);
    return version;
}

}  // namespace velkor_host

// A host whose call of an export fails: what a host sees when an exception
// leaves an export of a library that carries its own copy of the C++ runtime.
// Built twice, by the library's compiler and by another one (see
// reliability.cmake); exception_escape_test.py runs both.
//
// usage: exception_host LIBRARY
//
// LIBRARY is the sample library or the failing-allocator test library. Makes one
// ordinary call of native_lib_test, then makes the library's allocation fail
// and calls it again, with a text of 2 MiB, inside a handler for every
// exception. The test library is told to fail its next allocation: its own
// operator new throws. For the sample library the host's heap refuses every
// block of 1 MiB or more, as a process out of memory does: the operator new
// of the library's C++ runtime throws. Reports each step on standard error:
//   ordinary call: r2 = 0
//   failing call: caught std::bad_alloc | caught another exception | returned
//   r2 unchanged | r2 changed
// and exits 0. When the exception cannot reach the handler, the process ends
// before the second line, as the platform ends it.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "extension_library.h"
#include "guest_memory.h"
#include "guest_test_helpers.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

constexpr size_t kLargeBlock = size_t{1} << 20;
bool g_refuse_large_blocks = false;

#if defined(_WIN32)
void* (*g_crt_malloc)(size_t) = nullptr;

void* refusing_malloc(size_t size) {
    if (g_refuse_large_blocks && size >= kLargeBlock) {
        errno = ENOMEM;
        return nullptr;
    }
    return g_crt_malloc(size);
}

// The DLL takes malloc from the C runtime through its import table: point
// that entry at refusing_malloc.
bool refuse_large_blocks_in(const std::string& path) {
    auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(path.c_str()));
    if (base == nullptr) {
        return false;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* dll =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         dll->Name != 0; ++dll) {
        auto* name = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal) ||
                std::strcmp(
                    reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData)
                        ->Name,
                    "malloc") != 0) {
                continue;
            }
            DWORD protection;
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE,
                           &protection);
            g_crt_malloc = reinterpret_cast<void* (*)(size_t)>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(&refusing_malloc);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, protection, &protection);
            g_refuse_large_blocks = true;
            return true;
        }
    }
    return false;
}
#else
bool refuse_large_blocks_in(const std::string&) {
    g_refuse_large_blocks = true;
    return true;
}
#endif

}  // namespace

#if !defined(_WIN32)
// The process's malloc, for the library's too: the loader binds the
// library's malloc to the program's (which is exported for that).
extern "C" void* __libc_malloc(size_t size) noexcept;
extern "C" void* malloc(size_t size) noexcept {
    if (g_refuse_large_blocks && size >= kLargeBlock) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    velkor_host::ExtensionLibrary library(argv[1]);
    velkor_host::GuestMemory memory(4 * kLargeBlock);
    const uint32_t address = velkor_guest_memory_base + 1;
    memory.write_text(address, std::string(1000, 'x'));  // too long to fit in the string object

    velkor_context ctx{};
    ctx.r4 = guest_pointer(address);
    ctx.r2 = 0x1234;
    library.function("native_lib_test")(memory.rdram(), &ctx);
    std::fflush(stdout);
    std::fprintf(stderr, "ordinary call: r2 = %llu\n", static_cast<unsigned long long>(ctx.r2));

    const uint32_t long_address = velkor_guest_memory_base + 4096;
    memory.write_text(long_address, std::string(2 * kLargeBlock, 'y'));
    if (library.find("fail_allocations_after") != nullptr) {
        velkor_context fail{};
        library.function("fail_allocations_after")(memory.rdram(), &fail);  // r4 = 0: the next one
    } else if (!refuse_large_blocks_in(argv[1])) {
        std::fprintf(stderr, "cannot make the library's allocations fail\n");
        return 1;
    }
    ctx.r4 = velkor_host::sign_extended(long_address);
    ctx.r2 = 0x1234;
    const char* outcome = "returned";
    try {
        library.function("native_lib_test")(memory.rdram(), &ctx);
    } catch (const std::bad_alloc&) {
        outcome = "caught std::bad_alloc";
    } catch (...) {
        outcome = "caught another exception";
    }
    std::fprintf(stderr, "failing call: %s\n", outcome);
    std::fprintf(stderr, "r2 %s\n", ctx.r2 == 0x1234 ? "unchanged" : "changed");
    return 0;
}

// The library whose exports a guest program's imports call: loaded by the
// platform's loader into velkor-host, or (test-only) run by a server that
// emulates it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "extension_library.h"
#include "guest_memory.h"
#include "mod_velkor.h"

namespace velkor_host {

class GuestLibrary {
 public:
    virtual ~GuestLibrary() = default;

    virtual const std::string& path() const = 0;

    // The library's velkor_api_version; throws HostError when it has none.
    virtual uint32_t api_version() = 0;

    // Readies the exported function `name` for calls; throws HostError
    // naming the library when it has none of that name.
    virtual void prepare(const std::string& name) = 0;

    // Calls the export `name`, readied before, as call_export does (a fault
    // is an ExportFault, an exception a HostError). `changed` are the pages
    // of guest memory that the host changed since the last call.
    virtual void call(const std::string& name, GuestMemory& memory, velkor_context& ctx,
                      std::span<const uint32_t> changed, const CallSite& call_site) = 0;
};

// The library loaded into this process, its exports called directly.
class LoadedLibrary final : public GuestLibrary {
 public:
    explicit LoadedLibrary(const std::string& path) : library_(path) {}

    const std::string& path() const override { return library_.path(); }
    uint32_t api_version() override { return library_.api_version(); }
    void prepare(const std::string& name) override { functions_[name] = library_.function(name); }
    void call(const std::string& name, GuestMemory& memory, velkor_context& ctx,
              std::span<const uint32_t>, const CallSite& call_site) override {
        call_export(name, functions_.at(name), memory, ctx, call_site);
    }

 private:
    ExtensionLibrary library_;
    std::map<std::string, velkor_export_function> functions_;
};

// The library at `path`: loaded, or with a `server` (test-only,
// --test-only-library-server) run by that program instead
// (emulated_library.h).
std::unique_ptr<GuestLibrary> open_guest_library(const std::string& path,
                                                 const std::string& server);

}  // namespace velkor_host

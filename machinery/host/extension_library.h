// An extension library as the host runtime loads it, and its exports.
#pragma once

#include <cstdint>
#include <string>

#include "host_error.h"
#include "mod_velkor.h"

namespace velkor_host {

// An extension library opened with the platform's dynamic loader.
class ExtensionLibrary {
 public:
    // Opens the library at `path`; throws HostError saying why it could not.
    explicit ExtensionLibrary(const std::string& path);
    ~ExtensionLibrary();
    ExtensionLibrary(const ExtensionLibrary&) = delete;
    ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

    // The address of the exported symbol `name`, or nullptr.
    void* find(const std::string& name) const;

    // The exported function `name`; throws HostError when there is none.
    velkor_export_function function(const std::string& name) const;

    // The value of the exported `velkor_api_version`; throws HostError when
    // the library has none.
    uint32_t api_version() const;

    const std::string& path() const { return path_; }

 private:
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace velkor_host

// velkor-host: plays the host runtime for one native call, so that an
// extension library's exports can be tried without the game.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call_arguments.h"
#include "command_line.h"
#include "export_description.h"
#include "extension_library.h"
#include "guest_library.h"
#include "guest_memory.h"
#include "guest_run.h"
#include "host_error.h"

namespace {

using velkor_host::Options;
using velkor_host::parse;
using velkor_host::RegisterClass;
using velkor_host::ResultForm;
using velkor_host::usage_error;

// The shortest text that reads back as `value`, a float or a double.
template <typename T>
std::string shortest(T value) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void print_result(const velkor_context& ctx, ResultForm form) {
    switch (form.register_class) {
        case RegisterClass::kWord:
            if (form.is_signed) {
                std::fprintf(stderr, "r2: 0x%016" PRIx64 " (%" PRId64 ")\n", ctx.r2,
                             static_cast<int64_t>(ctx.r2));
            } else {
                std::fprintf(stderr, "r2: 0x%016" PRIx64 " (%" PRIu32 ")\n", ctx.r2,
                             static_cast<uint32_t>(ctx.r2));
            }
            break;
        case RegisterClass::kPair: {
            const uint64_t value = (ctx.r2 << 32) | (ctx.r3 & 0xFFFFFFFFu);
            if (form.is_signed) {
                std::fprintf(stderr, "r2:r3: 0x%016" PRIx64 " (%" PRId64 ")\n", value,
                             static_cast<int64_t>(value));
            } else {
                std::fprintf(stderr, "r2:r3: 0x%016" PRIx64 " (%" PRIu64 ")\n", value, value);
            }
            break;
        }
        case RegisterClass::kFloat:
            std::fprintf(stderr, "f0.fl: %s\n", shortest(ctx.f0.fl).c_str());
            break;
        case RegisterClass::kDouble:
            std::fprintf(stderr, "f0.d: %s\n", shortest(ctx.f0.d).c_str());
            break;
        case RegisterClass::kNone:
            break;
    }
}

// The description of LIBRARY's exports, if any: --exports, else the one
// beside the library.
std::optional<velkor_host::ExportDescription> description_of(const Options& options) {
    if (!options.exports.empty()) {
        return velkor_host::ExportDescription::read(options.exports);
    }
    return velkor_host::ExportDescription::beside(options.library);
}

// The library's velkor_api_version; throws HostError unless it is the
// interface version the host speaks (or --api-version names).
template <typename Library>
uint32_t checked_api_version(Library& library, const Options& options) {
    const uint32_t version = library.api_version();
    if (version != options.api_version) {
        throw velkor_host::HostError(
            library.path() + " exports velkor_api_version " + std::to_string(version) +
            ", but this host speaks interface version " + std::to_string(options.api_version) +
            " (--api-version " + std::to_string(version) + " calls it anyway)");
    }
    return version;
}

void report_api_version(uint32_t version) {
    std::fprintf(stderr, "velkor_api_version: %" PRIu32 "\n", version);
}

// Why the first flush of standard output that failed did, or 0.
int g_output_error = 0;

// Flushes standard output, what the exports wrote included, remembering why
// the first flush that failed did.
void flush_output() {
    if (std::fflush(stdout) != 0 && g_output_error == 0) {
        g_output_error = errno;
    }
}

// Flushes standard output; false, after saying so, when any of what was
// written to it has been lost.
bool output_kept() {
    flush_output();
    if (std::ferror(stdout) == 0) {
        return true;
    }
    const std::string why =
        g_output_error != 0 ? std::string(": ") + std::strerror(g_output_error) : "";
    std::fprintf(stderr, "velkor-host: cannot write standard output%s\n", why.c_str());
    return false;
}

// Flushes standard output when it goes, before the library is unloaded:
// the library's C++ runtime flushes its streams as it unloads, and a write
// that fails there would lose its reason.
struct FlushBeforeUnloading {
    FlushBeforeUnloading() = default;
    FlushBeforeUnloading(const FlushBeforeUnloading&) = delete;
    FlushBeforeUnloading& operator=(const FlushBeforeUnloading&) = delete;
    ~FlushBeforeUnloading() { flush_output(); }
};

// Ends velkor-host at an export's fault, whose frames were abandoned: with
// the library still loaded (its unloading would run its destructors over
// what those frames held, a lock say) and no exit-time work (a leak
// checker's report of that memory included).
[[noreturn]] void end_at_fault(const velkor_host::ExportFault& fault) {
    flush_output();
    std::fprintf(stderr, "velkor-host: %s\n", fault.what());
    std::_Exit(output_kept() ? fault.exit_status() : 1);
}

int run_guest(const Options& options) {
    const std::unique_ptr<velkor_host::GuestLibrary> library =
        velkor_host::open_guest_library(options.library, options.library_server);
    const FlushBeforeUnloading flush;
    report_api_version(checked_api_version(*library, options));
    try {
        return velkor_host::run_guest_program(options.program, *library, options.memory,
                                              options.limits);
    } catch (const velkor_host::ExportFault& fault) {
        end_at_fault(fault);
    }
}

int run(const Options& options) {
    velkor_host::ExtensionLibrary library(options.library);
    const FlushBeforeUnloading flush;
    const uint32_t version = checked_api_version(library, options);
    const velkor_export_function function = library.function(options.export_name);

    velkor_host::GuestMemory memory(options.memory);
    const auto address = static_cast<uint32_t>(options.address);
    const std::optional<velkor_host::ExportDescription> description = description_of(options);
    ResultForm result = options.result;
    velkor_host::CallArguments arguments;
    if (description) {
        const velkor_host::DescribedExport* described = description->find(options.export_name);
        if (described == nullptr || !described->is_function) {
            throw velkor_host::HostError(description->path() + " describes no function named " +
                                         options.export_name +
                                         ": rebuild the library, or give --exports");
        }
        arguments =
            velkor_host::described_arguments(*described, options.arguments, address, memory);
        if (!options.result_given) {
            result = described->result_form();
        }
    } else {
        // One empty text when no argument is given: LIBRARY EXPORT [TEXT].
        const std::vector<std::string> args =
            options.arguments.empty() ? std::vector<std::string>{""} : options.arguments;
        arguments = velkor_host::prefixed_arguments(args, address, memory);
    }
    velkor_context ctx{};
    arguments.place(ctx, memory);

    report_api_version(version);
    try {
        velkor_host::call_export(options.export_name, function, memory, ctx);
    } catch (const velkor_host::ExportFault& fault) {
        end_at_fault(fault);
    }

    flush_output();  // the export's output before the host's report
    print_result(ctx, result);
    for (const std::string& line : arguments.shown_arrays(memory)) {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    // A reader that has gone is then a failed write, reported as one.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = 0;
    try {
        const std::optional<Options> options = parse(argc, argv);
        if (options) {
            status = options->guest ? run_guest(*options) : run(*options);
        }
    } catch (const velkor_host::UsageError& error) {
        status = usage_error(error.what());
    } catch (const velkor_host::HostError& error) {
        flush_output();  // what the exports wrote, before the error
        std::fprintf(stderr, "velkor-host: %s\n", error.what());
        status = error.exit_status();
    } catch (const std::exception& error) {
        flush_output();
        std::fprintf(stderr, "velkor-host: the call failed: %s\n", error.what());
        status = 1;
    }
    return output_kept() ? status : 1;
}

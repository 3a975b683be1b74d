// velkor-host: plays the host runtime for one native call, so that an
// extension library's exports can be tried without the game.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest_host.h"

namespace {

constexpr const char* kUsage =
    "usage: velkor-host [--address ADDR] [--memory BYTES] LIBRARY EXPORT [TEXT]\n"
    "\n"
    "Plays the host runtime for one native call. Loads LIBRARY with the\n"
    "platform's dynamic loader, prints its velkor_api_version, places TEXT\n"
    "(default: empty) and its zero byte in guest memory, sets r4 to the text's\n"
    "guest address, calls EXPORT(rdram, ctx) and prints r2.\n"
    "\n"
    "Standard output carries only what the export writes; the host's own\n"
    "lines go to standard error.\n"
    "\n"
    "options:\n"
    "  --address ADDR  guest address of TEXT, decimal or 0x-hex, any byte\n"
    "                  alignment (default 0x80000000, the start of guest memory)\n"
    "  --memory BYTES  size of guest memory, a multiple of 4 (default 8388608)\n"
    "  --help          show this and exit\n"
    "\n"
    "exit status: 0 when the export returned, 1 on an error (one line on\n"
    "standard error), 2 on a usage error\n";

struct Options {
    uint64_t address = velkor_host::kGuestBase;
    uint64_t memory = velkor_host::kDefaultMemorySize;
    std::string library;
    std::string export_name;
    std::string text;
};

// Returns the exit status when the command line says to stop at once.
int parse(int argc, char** argv, Options& options) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--address" || arg == "--memory") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "velkor-host: %s needs a value\n%s", arg.c_str(), kUsage);
                return 2;
            }
            uint64_t& field = arg == "--address" ? options.address : options.memory;
            field = velkor_host::parse_number(argv[++i], arg.substr(2));
        } else if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-' && positional.size() < 2) {
            std::fprintf(stderr, "velkor-host: unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2 || positional.size() > 3) {
        std::fprintf(stderr, "velkor-host: expected LIBRARY EXPORT [TEXT]\n%s", kUsage);
        return 2;
    }
    options.library = positional[0];
    options.export_name = positional[1];
    if (positional.size() == 3) {
        options.text = positional[2];
    }
    return -1;
}

int run(const Options& options) {
    if (options.address > UINT32_MAX) {
        throw velkor_host::HostError("guest address " + std::to_string(options.address) +
                                     " is wider than 32 bits");
    }
    velkor_host::GuestMemory memory(options.memory);
    const auto address = static_cast<uint32_t>(options.address);
    memory.write_text(address, options.text);

    velkor_host::ExtensionLibrary library(options.library);
    const uint32_t version = library.api_version();
    const velkor_host::ExportFunction function = library.function(options.export_name);
    std::fprintf(stderr, "velkor_api_version: %" PRIu32 "\n", version);

    velkor_context ctx{};
    // A guest pointer is held sign-extended, as the guest's 64-bit registers do.
    ctx.r4 = static_cast<gpr>(static_cast<int64_t>(static_cast<int32_t>(address)));
    function(memory.rdram(), &ctx);

    std::fflush(stdout);  // the export's output before the host's report
    std::fprintf(stderr, "r2: 0x%016" PRIx64 " (%" PRId64 ")\n", ctx.r2,
                 static_cast<int64_t>(ctx.r2));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options options;
        const int status = parse(argc, argv, options);
        if (status >= 0) {
            return status;
        }
        return run(options);
    } catch (const velkor_host::HostError& error) {
        std::fprintf(stderr, "velkor-host: %s\n", error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velkor-host: the call failed: %s\n", error.what());
        return 1;
    }
}

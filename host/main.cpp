// velkor-host: plays the host runtime for one native call, so that an
// extension library's exports can be tried without the game.
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "call_arguments.h"
#include "command_line.h"
#include "export_description.h"
#include "extension_library.h"
#include "guest_arguments.h"
#include "guest_memory.h"
#include "guest_run.h"
#include "host_error.h"

namespace {

// Turns a command line into one export call or one guest program run, and the outcome into an exit
// status. main has parse fill an Options; a negative result from parse means go on, any other is
// already the final status. run and run_guest both load the library and check its interface
// version before an export is called; run also places the arguments, makes the call and prints the
// result, while run_guest hands over the program and its limits. Failures travel as exceptions to
// main, which picks the status. Standard output is flushed and tested last, since a lost write
// overrides that status.
constexpr const char* kUsage =
    "usage: velkor-host [OPTION...] LIBRARY EXPORT [ARG...]\n"
    "       velkor-host [--memory BYTES] [--timeout SECONDS] [--max-instructions N]\n"
    "                   --guest PROGRAM LIBRARY\n"
    "\n"
    "Plays the host runtime for one native call. Loads LIBRARY with the\n"
    "platform's dynamic loader, checks that its velkor_api_version is this\n"
    "host's interface version and prints it, places each ARG as guest code\n"
    "passes its arguments, calls EXPORT(rdram, ctx) and prints the result.\n"
    "EXPORT must be a function of LIBRARY's own, not of a library it depends\n"
    "on.\n"
    "\n"
    "Where the library's export description lies beside it (the build's\n"
    "extlib_exports.json) or is given with --exports, each ARG is one\n"
    "parameter's value, read as the parameter's type: a text as it stands, an\n"
    "integer as N, a float or double as X, a bool as true, false, 1 or 0, a\n"
    "guest pointer as a guest address N; the export takes exactly as many\n"
    "ARGs as it has parameters, and its result is printed as its type.\n"
    "\n"
    "Without a description, each ARG says its own type:\n"
    "  int:N     a 32-bit word: an integer type of up to 32 bits, bool or a\n"
    "            guest pointer; N from -2147483648 to 4294967295\n"
    "  int64:N   a 64-bit integer, N from -2^63 to 2^64-1\n"
    "  float:X   a float            double:X   a double\n"
    "  text:T    a guest text: T and its zero byte are placed in guest memory\n"
    "            and the argument is their guest address\n"
    "  T         any other ARG is a text, as text:T\n"
    "no ARG at all is one empty text, and the result is printed as r2, or as\n"
    "--result says. With a description, a value may carry its parameter's\n"
    "prefix too.\n"
    "\n"
    "N is decimal or 0x-hex, with an optional '-'; X is decimal or hex. The\n"
    "arguments go where the guest's o32 convention puts them: words 0-3 in\n"
    "r4-r7, further words on a stack at the top of guest memory (r29), the\n"
    "first two floats or doubles in f12 and f14 while only floats and\n"
    "doubles precede them.\n"
    "\n"
    "With --guest, runs the guest program PROGRAM (a big-endian MIPS o32 ELF\n"
    "executable for MIPS III or earlier, linked with guest/guest.ld) on an\n"
    "emulated MIPS III CPU. Each call to one of its imports (the global\n"
    "symbols in its section .extlib_imports) calls LIBRARY's export of that\n"
    "name with the CPU's registers and guest memory, and the guest goes on\n"
    "with what the export changed. The import guest_exit ends the run, its\n"
    "argument being the exit status (the shell sees its low 8 bits). A CPU\n"
    "exception, an access outside guest memory (0x80000000 up), a limit or\n"
    "SIGINT/SIGTERM stops it with one line naming what and where; what the\n"
    "exports wrote is kept.\n"
    "\n"
    "Standard output carries only what the exports write; the host's own\n"
    "lines go to standard error.\n"
    "\n"
    "options:\n"
    "  --address ADDR  guest address of the first text, decimal or 0x-hex, any\n"
    "                  byte alignment (default 0x80000000, the start of guest\n"
    "                  memory); further texts follow it\n"
    "  --memory BYTES  size of guest memory, a multiple of 4, of 4096 with\n"
    "                  --guest (default 8388608)\n"
    "  --exports FILE  the library's export description (default: the\n"
    "                  extlib_exports.json beside LIBRARY, if it names LIBRARY)\n"
    "  --result TYPE   how to print the result: int (r2, the default without a\n"
    "                  description), int64 (r2:r3), float (f0.fl) or double (f0.d)\n"
    "  --guest         run a guest program (see above)\n"
    "  --timeout SECONDS  with --guest, stop the program after this long\n"
    "                  (default 30; 0 for no limit)\n"
    "  --max-instructions N  with --guest, stop the program after N\n"
    "                  instructions (default: no limit)\n"
    "  --api-version N accept a library whose velkor_api_version is N (default:\n"
    "                  this host's interface version), for experiments\n"
    "  --help          show this and exit\n"
    "  --              what follows is LIBRARY, EXPORT and ARGs, even if it\n"
    "                  starts with '-'\n"
    "\n"
    "exit status: 0 when the export returned (with --guest: the guest's\n"
    "status), 1 on an error (one line on standard error), standard output\n"
    "that could not be written included, 2 on a usage error; with --guest 124\n"
    "when the time ran out, 125 when the instructions did, 130 on SIGINT and\n"
    "143 on SIGTERM\n";

// How the result is printed: r2 signed or unsigned, r2:r3 likewise, f0 as a
// float or double, or not at all (a void export).
enum class ResultType { kInt, kUnsigned, kInt64, kUint64, kFloat, kDouble, kNone };

// Seconds a guest program may run for when --timeout does not say.
constexpr double kDefaultTimeout = 30;

// A usage error: its one line, and where the usage is.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "velkor-host: %s\nsee velkor-host --help\n", message.c_str());
    // Callers return this value directly, so it is both parse's result and the process's exit
    // status; it must not be negative, which main reads as permission to go on.
    return 2;
}

// Filled by parse and only read afterwards. The *_given flags record that an option was present,
// which its value can't show: "--result int" equals the default, yet it must override a
// description's type and be refused with --guest.
struct Options {
    // Held in 64 bits so that a too wide address survives parsing and run can reject it, instead
    // of it being cut to another valid-looking address.
    uint64_t address = velkor_guest_memory_base;
    uint64_t memory = velkor_host::kDefaultMemorySize;
    ResultType result = ResultType::kInt;
    bool guest = false;
    bool address_given = false;
    bool result_given = false;
    std::string exports;  // --exports
    // In the order seconds, instructions: 30 seconds, and 0 for no instruction limit.
    velkor_host::GuestLimits limits{kDefaultTimeout, 0};
    bool limits_given = false;
    uint32_t api_version = velkor_interface_version;
    std::string program;  // with --guest
    std::string library;
    std::string export_name;
    std::vector<std::string> arguments;
};

// Returns the exit status when the command line says to stop at once.
int parse(int argc, char** argv, Options& options) {
    // Words that are not options are only collected here. What they mean is settled after the
    // loop, because --guest may come after them and changes the first from LIBRARY to PROGRAM.
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--guest") {
            options.guest = true;
            continue;
        }
        if (arg == "--address" || arg == "--memory" || arg == "--result" || arg == "--exports" ||
            arg == "--timeout" || arg == "--max-instructions" || arg == "--api-version") {
            // Tested before argv is advanced, so an option that ends the command line is reported
            // and not paired with the null pointer behind the last argument.
            if (i + 1 == argc) {
                return usage_error(arg + " needs a value");
            }
            // Takes the next word whatever it looks like, so a value may start with '-' and is
            // never itself read as an option. When an option is repeated, the last value stands.
            const std::string value = argv[++i];
            if (arg == "--exports") {
                options.exports = value;
            } else if (arg == "--timeout") {
                options.limits.seconds = velkor_host::parse_seconds(value, "timeout");
                options.limits_given = true;
            } else if (arg == "--max-instructions") {
                options.limits.instructions = velkor_host::parse_number(value, "instruction limit");
                options.limits_given = true;
            } else if (arg == "--api-version") {
                const uint64_t version = velkor_host::parse_number(value, "interface version");
                // Checked before the narrowing below: 4294967297 would otherwise become 1 and
                // could match a library's version.
                if (version > UINT32_MAX) {
                    throw velkor_host::HostError("interface version " + value +
                                                 " is wider than 32 bits");
                }
                options.api_version = static_cast<uint32_t>(version);
            } else if (arg == "--result") {
                // The two arrays run in parallel and the search bound 4 is the length of both, so
                // a new type has to be added to each and to the bound. The remaining ResultType
                // values can't be asked for here; they come only from an export description.
                const char* names[] = {"int", "int64", "float", "double"};
                const ResultType types[] = {ResultType::kInt, ResultType::kInt64,
                                            ResultType::kFloat, ResultType::kDouble};
                size_t n = 0;
                while (n < 4 && value != names[n]) {
                    ++n;
                }
                if (n == 4) {
                    return usage_error("--result is int, int64, float or double, not " + value);
                }
                options.result = types[n];
                options.result_given = true;
            } else {
                // The flag is or-ed with its old value so that a --memory after an --address does
                // not clear it. --memory needs no flag of its own, being valid with and without
                // --guest.
                options.address_given = options.address_given || arg == "--address";
                uint64_t& field = arg == "--address" ? options.address : options.memory;
                // The option's name without its two dashes, such as "memory", tells parse_number
                // what the value is called.
                field = velkor_host::parse_number(value, arg.substr(2));
            }
        } else if (arg == "--") {
            // Everything after "--" is taken verbatim, so this is the way to pass an ARG such as
            // "--x" or "-h", which the tests above would otherwise claim even after EXPORT.
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if ((arg.size() > 2 && arg.compare(0, 2, "--") == 0) ||
                   (arg.size() > 1 && arg[0] == '-' && positional.size() < 2)) {
            // Before EXPORT any '-' word is an option; after it, words of
            // one dash (-5) are values.
            return usage_error("unknown option " + arg);
        } else {
            // A lone "-" also arrives here, being too short for either option test. So does "-5"
            // once LIBRARY and EXPORT are both present, while before that it is refused.
            positional.push_back(arg);
        }
    }
    if (options.guest) {
        // PROGRAM and LIBRARY must be the only words, since a guest program chooses its own calls
        // and arguments. The address and result options describe a single call and so are refused,
        // not ignored.
        if (positional.size() != 2 || options.address_given || options.result_given) {
            return usage_error("--guest takes PROGRAM LIBRARY, and not --address or --result");
        }
        options.program = positional[0];
        options.library = positional[1];
        return -1;
    }
    if (positional.size() < 2) {
        return usage_error("expected LIBRARY EXPORT [ARG...]");
    }
    // The reverse of the test above: limits without --guest are a usage error, so nobody relies on
    // a timeout that a direct call does not have.
    if (options.limits_given) {
        return usage_error("--timeout and --max-instructions limit a program run with --guest");
    }
    options.library = positional[0];
    options.export_name = positional[1];
    options.arguments.assign(positional.begin() + 2, positional.end());
    return -1;
}

// to_chars without a format gives the shortest text that reads back as the same value, and writes
// no terminating zero, so the string's end comes from the returned pointer. The longest double,
// such as -1.7976931348623157e+308, takes 24 characters, which the buffer holds.
std::string shortest(double value) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// A separate overload because widening changes the shortest text: 0.1f prints as 0.1 here, but as
// 0.10000000149011612 once converted to double.
std::string shortest(float value) {
    char buffer[32];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Reads the registers as the export left them and writes to standard error, keeping standard
// output for the exports. The type decides only which register is read and how; nothing in ctx
// tells whether it fits the export.
void print_result(const velkor_context& ctx, ResultType type) {
    switch (type) {
        case ResultType::kInt:
            std::fprintf(stderr, "r2: 0x%016" PRIx64 " (%" PRId64 ")\n", ctx.r2,
                         static_cast<int64_t>(ctx.r2));
            break;
        case ResultType::kUnsigned:
            // The hexadecimal form shows the whole register, the decimal only its low 32 bits.
            // With r2 at 0xffffffffffffffff this prints 4294967295, where the signed case prints
            // -1.
            std::fprintf(stderr, "r2: 0x%016" PRIx64 " (%" PRIu32 ")\n", ctx.r2,
                         static_cast<uint32_t>(ctx.r2));
            break;
        case ResultType::kInt64:
        case ResultType::kUint64: {
            // r2 holds the high word and r3 the low one. The shift drops r2's upper half; r3's
            // must be masked off, or its sign extension would overwrite the high word. With r2 = 0
            // and r3 = 0xffffffff80000000 the value is 0x0000000080000000, or 2147483648.
            const uint64_t value = (ctx.r2 << 32) | (ctx.r3 & 0xFFFFFFFFu);
            if (type == ResultType::kInt64) {
                std::fprintf(stderr, "r2:r3: 0x%016" PRIx64 " (%" PRId64 ")\n", value,
                             static_cast<int64_t>(value));
            } else {
                std::fprintf(stderr, "r2:r3: 0x%016" PRIx64 " (%" PRIu64 ")\n", value, value);
            }
            break;
        }
        case ResultType::kFloat:
            std::fprintf(stderr, "f0.fl: %s\n", shortest(ctx.f0.fl).c_str());
            break;
        case ResultType::kDouble:
            std::fprintf(stderr, "f0.d: %s\n", shortest(ctx.f0.d).c_str());
            break;
        case ResultType::kNone:
            break;
    }
}

// How a described result type is printed.
ResultType result_type_of(const std::string& type) {
    if (type == "void") {
        return ResultType::kNone;
    }
    if (type == "float" || type == "double") {
        return type == "float" ? ResultType::kFloat : ResultType::kDouble;
    }
    // The 64-bit types must be picked out before the test of the first letter, which would send
    // uint64 to the 32-bit case and lose r3.
    if (type == "int64" || type == "uint64") {
        return type == "int64" ? ResultType::kInt64 : ResultType::kUint64;
    }
    // Whatever is left is one word in r2: names starting with 'u' print unsigned, and all others,
    // an empty name included, print signed.
    return type[0] == 'u' ? ResultType::kUnsigned : ResultType::kInt;
}

// The description of LIBRARY's exports, if any: --exports, else the one
// beside the library.
std::optional<velkor_host::ExportDescription> description_of(const Options& options) {
    // A file named with --exports takes the place of the one beside the library; the two are never
    // merged.
    if (!options.exports.empty()) {
        return velkor_host::ExportDescription::read(options.exports);
    }
    return velkor_host::ExportDescription::beside(options.library);
}

// The library's velkor_api_version; throws HostError unless it is the
// interface version the host speaks (or --api-version names).
uint32_t checked_api_version(const velkor_host::ExtensionLibrary& library, const Options& options) {
    const uint32_t version = library.api_version();
    // Equality is required, so an older library is refused just like a newer one. The message
    // names the option and value that would let this library through.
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
    // Only the first failure's errno is kept, because a later flush may fail for another reason or
    // succeed with nothing left to write.
    if (std::fflush(stdout) != 0 && g_output_error == 0) {
        g_output_error = errno;
    }
}

// Flushes standard output; false, after saying so, when any of what was
// written to it has been lost.
bool output_kept() {
    flush_output();
    // The stream's error flag is tested rather than the last flush, since it stays set after any
    // earlier failed write, including one made when the buffer filled up. In that case no errno
    // was recorded, and the message goes out without a reason.
    if (std::ferror(stdout) == 0) {
        return true;
    }
    const std::string why =
        g_output_error != 0 ? std::string(": ") + std::strerror(g_output_error) : "";
    std::fprintf(stderr, "velkor-host: cannot write standard output%s\n", why.c_str());
    return false;
}

int run_guest(const Options& options) {
    velkor_host::ExtensionLibrary library(options.library);
    // Reported before the program starts, so the line comes ahead of whatever the guest's calls
    // print.
    report_api_version(checked_api_version(library, options));
    return velkor_host::run_guest_program(options.program, library, options.memory, options.limits);
}

int run(const Options& options) {
    if (options.address > UINT32_MAX) {
        throw velkor_host::HostError("guest address " + std::to_string(options.address) +
                                     " is wider than 32 bits");
    }
    velkor_host::ExtensionLibrary library(options.library);
    const uint32_t version = checked_api_version(library, options);
    // Looked up before guest memory is set up, so a wrong export name fails early. The pointer
    // leads into the library, which as an earlier local outlives the call.
    const velkor_export_function function = library.function(options.export_name);

    velkor_host::GuestMemory memory(options.memory);
    const auto address = static_cast<uint32_t>(options.address);
    velkor_host::GuestArguments arguments;
    const std::optional<velkor_host::ExportDescription> description = description_of(options);
    ResultType result = options.result;
    // One past the last byte of the texts placed from address on. It is kept for the overlap test
    // below; a value not above address means there are no texts.
    uint64_t texts_end = 0;
    if (description) {
        const velkor_host::DescribedExport* described = description->find(options.export_name);
        if (described == nullptr || !described->is_function) {
            throw velkor_host::HostError(description->path() + " describes no function named " +
                                         options.export_name +
                                         ": rebuild the library, or give --exports");
        }
        texts_end = velkor_host::add_described_arguments(*described, options.arguments, address,
                                                         memory, arguments);
        // The described type is only a default; an explicit --result wins, which allows viewing
        // the same registers another way.
        if (!options.result_given) {
            result = result_type_of(described->result);
        }
    } else {
        // One empty text when no argument is given: LIBRARY EXPORT [TEXT].
        const std::vector<std::string> args =
            options.arguments.empty() ? std::vector<std::string>{""} : options.arguments;
        texts_end = velkor_host::add_prefixed_arguments(args, address, memory, arguments);
    }

    // The stack frame lies at the top of guest memory. Only its words beyond
    // the fourth are written, so with four words or fewer it may cover texts.
    const uint32_t frame = arguments.frame_size();
    // A frame larger than memory matters only when stack words will be written. With four words or
    // fewer the call goes ahead, and the stack pointer falls back to the start of guest memory.
    if (arguments.word_count() > 4 && frame > memory.size()) {
        throw velkor_host::HostError("the call's " + std::to_string(frame) +
                                     "-byte stack frame does not fit in " +
                                     std::to_string(memory.size()) + " bytes of guest memory");
    }
    const uint64_t top = velkor_guest_memory_base + memory.size();
    // Rounds down to a multiple of 8, as o32 wants its stack aligned. With 4100 bytes of memory
    // and a 24-byte frame, top - frame is 0x80000fec and sp becomes 0x80000fe8. The size test
    // keeps the subtraction from going below guest memory.
    const auto sp = static_cast<uint32_t>(frame <= memory.size() ? (top - frame) / 8 * 8
                                                                 : velkor_guest_memory_base);
    // The first 16 bytes of the frame belong to the four words passed in registers, so the written
    // part starts behind them. Adding in 64 bits keeps the sum from wrapping.
    const uint64_t stack_words_start = sp + uint64_t{16};
    const uint64_t stack_words_end = sp + uint64_t{frame};
    // Both ranges exclude their end, and the first two tests rule out empty ones. With the default
    // memory and a 24-byte frame the stack words fill 0x807ffff8 to 0x807fffff: a text at
    // 0x807ffff0 may have seven characters and its zero byte, while an eighth would put that zero
    // at 0x807ffff8 and be refused.
    if (stack_words_start < stack_words_end && address < texts_end && address < stack_words_end &&
        stack_words_start < texts_end) {
        throw velkor_host::HostError(
            "the stack arguments at the top of guest memory would "
            "overwrite the texts; use a lower --address or more --memory");
    }

    // Held back until the arguments have passed their checks, so a rejected call gives its error
    // line alone.
    report_api_version(version);

    // Zeroed first, so registers that receive no argument start at a fixed value and not at
    // whatever the host's stack held.
    velkor_context ctx{};
    arguments.place(ctx, memory, sp);
    velkor_host::call_export(options.export_name, function, memory, ctx);

    flush_output();  // the export's output before the host's report
    print_result(ctx, result);
    return 0;
}

}  // namespace

// Handlers are tried in order, so std::exception has to stay last, or it would take errors derived
// from it and their own exit status would be lost.
int main(int argc, char** argv) {
#if !defined(_WIN32)
    // A reader that has gone is then a failed write, reported as one.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    int status = 0;
    try {
        Options options;
        status = parse(argc, argv, options);
        // Zero and above are final, such as 0 after --help or 2 after a usage error; only a
        // negative status leads to a call.
        if (status < 0) {
            status = options.guest ? run_guest(options) : run(options);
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
    // Runs on every path that gets here, --help and failures included. Lost output turns any
    // status into 1, even a guest's own, so a caller can't take truncated output for success.
    return output_kept() ? status : 1;
}

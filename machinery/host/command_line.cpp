/*
 * Turns argv into an Options value or throws a UsageError. The words are read once from left to
 * right: an option is stored as it is met, and other words are gathered as positional ones. How
 * many of those are wanted, and which options fit together, depends on --guest, which may come
 * anywhere before a "--", so that is settled after the last word. Numbers go through two strict
 * readers that refuse a value with leftover characters.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>
#include <charconv>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace velkor_host {
namespace {

// The usage, with the guest memory base this host uses.
std::string usage() {
    // Taken from the constant, so that the two places in the text that name the base cannot differ
    // from it.
    const std::string base = hex(velkor_guest_memory_base);
    return "usage: velkor-host [OPTION...] LIBRARY EXPORT [ARG...]\n"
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
           "integer as N, a float or double as X, a bool as true, false, 1 or 0; the\n"
           "export takes exactly as many ARGs as it has parameters, and its result\n"
           "is printed as its type. A guest pointer (to T) takes one of:\n"
           "  N              a guest address\n"
           "  array:V,V,...  an array of T placed in guest memory, each V read as T\n"
           "  buffer:N       N elements of T, zeroed (an output buffer)\n"
           "  text:T         for a pointer to char: the text T and its zero byte\n"
           "and each array placed is shown after the call as the export left it (an\n"
           "array of char as its text up to its zero byte).\n"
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
           "executable for MIPS III or earlier, linked with machinery/guest/guest.ld) on an\n"
           "emulated MIPS III CPU. Each call to one of its imports (the global\n"
           "symbols in its section .extlib_imports) calls LIBRARY's export of that\n"
           "name with the CPU's registers and guest memory, and the guest goes on\n"
           "with what the export changed. The import guest_exit ends the run, its\n"
           "argument being the exit status (the shell sees its low 8 bits). A CPU\n"
           "exception, an access outside guest memory (" +
           base +
           " up), a limit or\n"
           "SIGINT/SIGTERM stops it with one line naming what and where; what the\n"
           "exports wrote is kept.\n"
           "\n"
           "Standard output carries only what the exports write; the host's own\n"
           "lines go to standard error.\n"
           "\n"
           "options:\n"
           "  --address ADDR  guest address of the first text, decimal or 0x-hex, any\n"
           "                  byte alignment (default " +
           base +
           ", the start of guest\n"
           "                  memory); further texts follow it\n"
           "  --memory BYTES  size of guest memory, a multiple of 4, of 4096 with\n"
           "                  --guest (default " +
           std::to_string(kDefaultMemorySize) +
           ")\n"
           "  --exports FILE  the library's export description (default: the\n"
           "                  extlib_exports.json beside LIBRARY, if it names LIBRARY)\n"
           "  --result TYPE   how to print the result: int (r2, the default without a\n"
           "                  description), int64 (r2:r3), float (f0.fl) or double (f0.d)\n"
           "  --guest         run a guest program (see above)\n"
           "  --timeout SECONDS  with --guest, stop the program after this long\n"
           "                  (default " +
           std::to_string(static_cast<int>(kDefaultTimeout)) +
           "; 0 for no limit)\n"
           "  --max-instructions N  with --guest, stop the program after N\n"
           "                  instructions (default: no limit)\n"
           "  --api-version N accept a library whose velkor_api_version is N (default:\n"
           "                  this host's interface version), for experiments\n"
           "  --test-only-library-server SERVER  for the machinery's own tests only:\n"
           "                  with --guest, run LIBRARY's exports in the program SERVER\n"
           "                  (machinery/tests/macos/export_server.py: the macOS dylib\n"
           "                  under an arm64 emulator) instead of loading LIBRARY\n"
           "  --help          show this and exit\n"
           "  --              what follows is LIBRARY, EXPORT and ARGs, even if it\n"
           "                  starts with '-'\n"
           "\n"
           "exit status: 0 when the export returned (with --guest: the guest's\n"
           "status), 1 on an error (one line on standard error), standard output\n"
           "that could not be written included, 2 on a usage error; with --guest 124\n"
           "when the time ran out, 125 when the instructions did, 130 on SIGINT and\n"
           "143 on SIGTERM\n";
}

}  // namespace

// The returned 2 is the status the usage text promises for a usage error, so the two change
// together.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "velkor-host: %s\nsee velkor-host --help\n", message.c_str());
    return 2;
}

// Each option assigns its field directly, so a repeated one replaces the earlier value: --memory
// 4096 --memory 8192 leaves 8192. Words are judged in order, and the first bad one throws before
// later ones are seen.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Answered as soon as it is reached: a bad option before it still throws, while whatever
        // follows is not looked at. This holds after EXPORT too, so an argument that is literally
        // --help or -h has to come after "--".
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage().c_str(), stdout);
            return std::nullopt;
        }
        if (arg == "--guest") {
            options.guest = true;
            continue;
        }
        if (arg == "--address" || arg == "--memory" || arg == "--result" || arg == "--exports" ||
            arg == "--timeout" || arg == "--max-instructions" || arg == "--api-version" ||
            arg == "--test-only-library-server") {
            if (i + 1 == argc) {
                throw UsageError(arg + " needs a value");
            }
            // The next word is taken whatever it looks like, so --exports --guest names a file
            // called --guest and does not turn guest mode on. Advancing i keeps the loop from
            // reading the value again as a word of its own.
            const std::string value = argv[++i];
            if (arg == "--exports") {
                options.exports = value;
            } else if (arg == "--test-only-library-server") {
                options.library_server = value;
            } else if (arg == "--timeout") {
                options.limits.seconds = parse_seconds(value, "timeout");
                // Kept apart from the value because --timeout 30 equals the default and could not
                // be told from no option at all when the check without --guest refuses it.
                options.limits_given = true;
            } else if (arg == "--max-instructions") {
                options.limits.instructions = parse_number(value, "instruction limit");
                options.limits_given = true;
            } else if (arg == "--api-version") {
                const uint64_t version = parse_number(value, "interface version");
                // Compared before the cast, which would keep only the low 32 bits: 4294967297
                // would be accepted as version 1.
                if (version > UINT32_MAX) {
                    throw UsageError("interface version " + value + " is wider than 32 bits");
                }
                options.api_version = static_cast<uint32_t>(version);
            } else if (arg == "--result") {
                const std::pair<const char*, RegisterClass> forms[] = {
                    {"int", RegisterClass::kWord},
                    {"int64", RegisterClass::kPair},
                    {"float", RegisterClass::kFloat},
                    {"double", RegisterClass::kDouble}};
                const auto form = std::find_if(std::begin(forms), std::end(forms),
                                               [&](const auto& f) { return value == f.first; });
                if (form == std::end(forms)) {
                    throw UsageError("--result is int, int64, float or double, not " + value);
                }
                options.result = {form->second, true};
                options.result_given = true;
            } else {
                // This branch serves both --address and --memory, so the flag is combined with its
                // old value; a plain assignment would let --memory after --address clear it, and
                // --guest would no longer refuse the address.
                options.address_given = options.address_given || arg == "--address";
                uint64_t& field = arg == "--address" ? options.address : options.memory;
                field = parse_number(value, arg.substr(2));
                // The field is 64 bits wide so that a too large address is still whole here:
                // 0x100000000 is refused, where a 32-bit field would hold 0.
                if (arg == "--address" && field > UINT32_MAX) {
                    throw UsageError("guest address " + value + " is wider than 32 bits");
                }
            }
        } else if (arg == "--") {
            // Everything left goes in unexamined, behind the positional words already gathered, so
            // LIBRARY may stand before the "--" and EXPORT after it. The loop must stop here, or
            // the same words would be read a second time.
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if ((arg.size() > 2 && arg.compare(0, 2, "--") == 0) ||
                   (arg.size() > 1 && arg[0] == '-' && positional.size() < 2)) {
            // Before EXPORT any '-' word is an option; after it, words of
            // one dash (-5) are values.
            throw UsageError("unknown option " + arg);
        } else {
            // Reached by ordinary words, by a lone '-', and by words of one dash once two
            // positional words are there. With LIB EXP -5 the -5 is an argument; in LIB -5 it has
            // been refused above, and so is --5 in either place unless a "--" comes first.
            positional.push_back(arg);
        }
    }
    // Checked after the loop because options may come in any order: --address before --guest has
    // to be refused just as after it.
    if (options.guest) {
        if (positional.size() != 2 || options.address_given || options.result_given) {
            throw UsageError("--guest takes PROGRAM LIBRARY, and not --address or --result");
        }
        options.program = positional[0];
        options.library = positional[1];
        return options;
    }
    if (positional.size() < 2) {
        throw UsageError("expected LIBRARY EXPORT [ARG...]");
    }
    if (options.limits_given) {
        throw UsageError("--timeout and --max-instructions limit a program run with --guest");
    }
    if (!options.library_server.empty()) {
        throw UsageError("--test-only-library-server serves a program run with --guest");
    }
    options.library = positional[0];
    options.export_name = positional[1];
    options.arguments.assign(positional.begin() + 2, positional.end());
    return options;
}

// from_chars takes no leading space, plus sign or 0x for itself, and does not depend on the
// locale. So 0x10 gives 16 and 010 gives 10, while -5 and 12k throw, as does 18446744073709551616,
// one past the range.
uint64_t parse_number(std::string_view text, std::string_view what) {
    const std::string original(text);
    int base = 10;
    // Needs something after the prefix: a bare 0x stays decimal, reads as 0, stops at the x and is
    // refused below for the rest.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw UsageError("invalid " + std::string(what) + ": " + original +
                         " (decimal, or hex after 0x, up to 2^64-1)");
    }
    return value;
}

double parse_seconds(std::string_view text, std::string_view what) {
    // strtod reads up to a zero byte, which a string_view does not promise.
    const std::string terminated(text);
    char* end = nullptr;
    const double seconds = std::strtod(terminated.c_str(), &end);
    // strtod would skip leading spaces and take signs, inf and nan; asking for a digit or a point
    // first shuts these out. The cast is needed because isdigit is undefined for most negative
    // char values.
    const bool starts_as_a_number =
        !terminated.empty() &&
        (std::isdigit(static_cast<unsigned char>(terminated[0])) != 0 || terminated[0] == '.');
    // A lone point passes the first test, but strtod converts nothing and leaves end at the start.
    // 1e999 overflows to infinity and fails the upper bound, and 0 passes as the value for no
    // limit.
    if (!starts_as_a_number || end != terminated.c_str() + terminated.size() ||
        !(seconds >= 0 && seconds <= 1e9)) {
        throw UsageError("invalid " + std::string(what) + ": " + terminated +
                         " (a number of seconds up to 1e9, 0 for none)");
    }
    return seconds;
}

}  // namespace velkor_host

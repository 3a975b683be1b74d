// A library's export description (extlib_exports.json, which the build
// writes beside the library from the exports' own declarations): what each
// export takes from the guest and gives back, so that velkor-host reads a
// call's arguments by their types and prints its result as its type. The
// description states each type whole (its register class, its range), so
// nothing here knows one type from another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkor_host {

// What carries a guest value: nothing (void, or rdram), one argument word
// (r2 as a result), an aligned pair of words (r2:r3), a float or a double
// (f12/f14 or words as an argument, f0 as a result).
enum class RegisterClass { kNone, kWord, kPair, kFloat, kDouble };

// How a result is printed: the register class it comes back in, and for a
// word or pair whether it is read as signed.
struct ResultForm {
    RegisterClass register_class = RegisterClass::kWord;
    bool is_signed = true;
};

// One guest value as the description states it: a parameter, a result, or
// the element a guest pointer points to.
struct DescribedValue {
    std::string type;  // its name: "int32", "text", "pointer", ...
    std::string c;     // its spelling in guest C: "int", "const char*", ...
    RegisterClass register_class = RegisterClass::kNone;
    uint64_t size = 0;       // its bytes in guest memory
    bool has_range = false;  // an integer or a guest address: [min, max]
    int64_t min = 0;
    uint64_t max = 0;

    // A text: the parameter is its guest address, and velkor-host places
    // the text's bytes in guest memory.
    bool is_text() const { return type == "text"; }
    // "int32", or a guest pointer's C spelling ("const char*").
    std::string shown() const;
};

// One guest parameter, named where the source names it.
struct DescribedParameter : DescribedValue {
    std::string name;
    std::optional<DescribedValue> pointee;  // what a guest pointer points to
    bool pointee_is_const = false;

    // "count (int32)", or "argument 3 (int32)" when the source names none.
    std::string label(size_t position) const;
};

struct DescribedExport {
    std::string name;
    bool is_function = false;  // else data
    std::vector<DescribedParameter> parameters;
    DescribedValue result;  // class kNone: void

    // "label_width(text label, float scale, int32 count)".
    std::string signature() const;
    // How its result is printed.
    ResultForm result_form() const;
};

class ExportDescription {
 public:
    // Reads the description at `path`; throws HostError naming the file
    // when it cannot be read or is not an export description.
    static ExportDescription read(const std::string& path);

    // The description of the library at `library_path` from the file the
    // build writes beside it, extlib_exports.json, when that file exists
    // and names this library's file; else none.
    static std::optional<ExportDescription> beside(const std::string& library_path);

    // The export `name`, or nullptr when the description has none.
    const DescribedExport* find(const std::string& name) const;

    const std::string& path() const { return path_; }

 private:
    std::string path_;
    std::string library_;
    std::vector<DescribedExport> exports_;
};

}  // namespace velkor_host

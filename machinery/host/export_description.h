// A library's export description (extlib_exports.json, which the build
// writes beside the library from the exports' own declarations): what each
// export takes from the guest and gives back, so that velkor-host reads a
// call's arguments by their types and prints its result as its type.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor_host {

// One guest parameter: its type ("int32", "float", "text", "pointer", ...;
// for a pointer, what it points to in `pointee`) and its name, where the
// source gives one.
struct DescribedParameter {
    std::string name;
    std::string type;
    std::string pointee;

    // "count (int32)", or "argument 3 (int32)" when the source names none.
    std::string label(size_t position) const;
};

struct DescribedExport {
    std::string name;
    bool is_function = false;  // else data
    std::vector<DescribedParameter> parameters;
    std::string result;  // a type, or "void"

    // "label_width(text label, float scale, int32 count)".
    std::string signature() const;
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

/*
 * Turns the JSON description of a library's exports into DescribedExport records and looks them up
 * by name. read() parses the document and passes each entry to read_export(), which builds the
 * result and the parameters with read_value() and checks them with require_range(). These helpers
 * throw standard exceptions without knowing the file, and read() turns them into one HostError
 * that names it. beside() finds the file next to a library and relies on read() for the rest.
 */
#include "export_description.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "host_error.h"

namespace velkor_host {
namespace {

constexpr const char* kFileName = "extlib_exports.json";

// An unknown name throws instead of falling back to some class, since a wrong class would have the
// value read from the wrong registers.
RegisterClass register_class_of(const std::string& name) {
    const std::pair<const char*, RegisterClass> classes[] = {{"none", RegisterClass::kNone},
                                                             {"word", RegisterClass::kWord},
                                                             {"pair", RegisterClass::kPair},
                                                             {"float", RegisterClass::kFloat},
                                                             {"double", RegisterClass::kDouble}};
    for (const auto& [known, register_class] : classes) {
        if (name == known) {
            return register_class;
        }
    }
    throw std::invalid_argument("unknown register class " + name);
}

// A value's members ("type", "c", "class", "size", "min", "max"), checked
// as far as velkor-host relies on them.
DescribedValue read_value(const nlohmann::json& entry) {
    DescribedValue value;
    // at() throws when a member is missing and value() gives a default, so "type" and "class" are
    // required, while a missing "c" becomes an empty string and a missing "size" becomes 0.
    value.type = entry.at("type").get<std::string>();
    value.c = entry.value("c", "");
    value.register_class = register_class_of(entry.at("class").get<std::string>());
    value.size = entry.value("size", uint64_t{0});
    // "min" alone decides whether there is a range, and "max" must then be there too, or at()
    // throws. The low end is signed and the high end unsigned, so the two fields can hold both
    // -9223372036854775808 and 18446744073709551615.
    value.has_range = entry.contains("min");
    if (value.has_range) {
        value.min = entry.at("min").get<int64_t>();
        value.max = entry.at("max").get<uint64_t>();
    }
    return value;
}

// A parameter or result that is read or printed as an integer has a range.
void require_range(const DescribedValue& value, const std::string& what) {
    const bool integral = value.register_class == RegisterClass::kWord ||
                          value.register_class == RegisterClass::kPair;
    // A text is exempt because its word is the address of bytes that velkor-host places itself. An
    // "int32" of class "word" without "min" is refused here, while floats, doubles and void pass
    // without a range.
    if (integral && !value.has_range && !value.is_text()) {
        throw std::invalid_argument(what + " (" + value.type + ") is an integer without a range");
    }
}

DescribedExport read_export(const nlohmann::json& entry) {
    DescribedExport described;
    described.name = entry.at("name").get<std::string>();
    const std::string kind = entry.at("kind").get<std::string>();
    // A data export keeps just its name, with is_function left false, and needs neither "result"
    // nor "parameters" in its entry.
    if (kind == "data") {
        return described;
    }
    if (kind != "function") {
        throw std::invalid_argument("export " + described.name + " is of an unknown kind " + kind);
    }
    described.is_function = true;
    described.result = read_value(entry.at("result"));
    require_range(described.result, described.name + "'s result");
    for (const nlohmann::json& parameter : entry.at("parameters")) {
        DescribedParameter read;
        // Assigning through the base reference fills only the inherited DescribedValue part. The
        // name and the pointee are the parameter's own and are set separately below.
        static_cast<DescribedValue&>(read) = read_value(parameter);
        read.name = parameter.value("name", "");
        // "to" describes the element behind a guest pointer. It goes through read_value() but not
        // require_range(), so an integer pointee may lack a range.
        if (parameter.contains("to")) {
            read.pointee = read_value(parameter.at("to"));
            read.pointee_is_const = parameter.at("to").value("const", false);
        }
        // Class "none" is valid for a result, where it means void, but a parameter has to arrive
        // in some register or word.
        if (read.register_class == RegisterClass::kNone) {
            throw std::invalid_argument("export " + described.name +
                                        " has a parameter that no register carries");
        }
        require_range(read, described.name + "'s parameter " + read.name);
        described.parameters.push_back(read);
    }
    return described;
}

}  // namespace

std::string DescribedValue::shown() const { return type == "pointer" ? c : type; }

// `position` counts from 0 and the label from 1, so an unnamed int32 at position 2 reads "argument
// 3 (int32)".
std::string DescribedParameter::label(size_t position) const {
    return (name.empty() ? "argument " + std::to_string(position + 1) : name) + " (" + shown() +
           ")";
}

std::string DescribedExport::signature() const {
    std::string text = name + "(";
    for (size_t i = 0; i < parameters.size(); ++i) {
        const DescribedParameter& parameter = parameters[i];
        text += (i ? ", " : "") + parameter.shown();
        // An unnamed parameter shows its type alone, as in "f(int32, float scale)".
        text += parameter.name.empty() ? "" : " " + parameter.name;
    }
    return text + ")";
}

ResultForm DescribedExport::result_form() const {
    // The sign follows from the range: [-128, 127] prints as signed and [0, 255] as unsigned. A
    // result without a range gives false.
    return {result.register_class, result.has_range && result.min < 0};
}

ExportDescription ExportDescription::read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw HostError("cannot read the export description " + path);
    }
    ExportDescription description;
    description.path_ = path;
    // The failed open above stays outside this block so that it keeps its own message. Malformed
    // JSON, missing members, wrong types and the helpers' refusals all end in the catch below.
    try {
        const nlohmann::json document = nlohmann::json::parse(file);
        description.library_ = document.at("library").get<std::string>();
        for (const nlohmann::json& entry : document.at("exports")) {
            description.exports_.push_back(read_export(entry));
        }
    } catch (const std::exception& error) {
        throw HostError(path + " is not an export description (" + error.what() +
                        "): rebuild the library, or give another with --exports");
    }
    return description;
}

std::optional<ExportDescription> ExportDescription::beside(const std::string& library_path) {
    const std::filesystem::path library(library_path);
    // For a bare file name parent_path() is empty, and the description is then looked for in the
    // current folder.
    const std::filesystem::path path = library.parent_path() / kFileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    // A missing file gives nullopt, but one that is there and cannot be read as a description
    // throws. The library name can be compared only after the whole file has been parsed.
    ExportDescription description = read(path.string());
    if (description.library_ != library.filename().string()) {
        return std::nullopt;  // another library's, in the same folder
    }
    return description;
}

const DescribedExport* ExportDescription::find(const std::string& name) const {
    for (const DescribedExport& described : exports_) {
        if (described.name == name) {
            // The pointer leads into exports_, so it must not outlive the description. Should a
            // name occur twice the first entry wins, and data exports are found as well, so
            // is_function has to be checked before the signature is used.
            return &described;
        }
    }
    return nullptr;
}

}  // namespace velkor_host

#include "export_description.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "host_error.h"

namespace velkor_host {
namespace {

constexpr const char* kFileName = "extlib_exports.json";

// Types a parameter may have; a result is one of the value types or void.
bool is_value_type(const std::string& type) {
    for (const char* known : {"bool", "int8", "uint8", "int16", "uint16", "int32", "uint32",
                              "int64", "uint64", "float", "double"}) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

DescribedExport read_export(const nlohmann::json& entry) {
    DescribedExport described;
    described.name = entry.at("name").get<std::string>();
    const std::string kind = entry.at("kind").get<std::string>();
    if (kind == "data") {
        return described;
    }
    if (kind != "function") {
        throw std::invalid_argument("export " + described.name + " is of an unknown kind " + kind);
    }
    described.is_function = true;
    described.result = entry.at("result").get<std::string>();
    if (described.result != "void" && !is_value_type(described.result)) {
        throw std::invalid_argument("export " + described.name + " has a result of unknown type " +
                                    described.result);
    }
    for (const nlohmann::json& parameter : entry.at("parameters")) {
        DescribedParameter read;
        read.name = parameter.value("name", "");
        read.type = parameter.at("type").get<std::string>();
        if (read.type == "pointer") {
            read.pointee = parameter.at("to").get<std::string>();
        } else if (read.type != "text" && !is_value_type(read.type)) {
            throw std::invalid_argument("export " + described.name +
                                        " has a parameter of unknown type " + read.type);
        }
        described.parameters.push_back(read);
    }
    return described;
}

}  // namespace

std::string DescribedParameter::label(size_t position) const {
    const std::string shown = type == "pointer" ? pointee + "*" : type;
    return (name.empty() ? "argument " + std::to_string(position + 1) : name) + " (" + shown + ")";
}

std::string DescribedExport::signature() const {
    std::string text = name + "(";
    for (size_t i = 0; i < parameters.size(); ++i) {
        const DescribedParameter& parameter = parameters[i];
        text += (i ? ", " : "") +
                (parameter.type == "pointer" ? parameter.pointee + "*" : parameter.type);
        text += parameter.name.empty() ? "" : " " + parameter.name;
    }
    return text + ")";
}

ExportDescription ExportDescription::read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw HostError("cannot read the export description " + path);
    }
    ExportDescription description;
    description.path_ = path;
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
    const std::filesystem::path path = library.parent_path() / kFileName;
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    ExportDescription description = read(path.string());
    if (description.library_ != library.filename().string()) {
        return std::nullopt;  // another library's, in the same folder
    }
    return description;
}

const DescribedExport* ExportDescription::find(const std::string& name) const {
    for (const DescribedExport& described : exports_) {
        if (described.name == name) {
            return &described;
        }
    }
    return nullptr;
}

}  // namespace velkor_host

#include "receipt/receipt.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <kainjow/mustache.hpp>
#include <mutex>
#include <numeric>
#include <thread>

#include "transfer/locations.hpp"
#include "util/every_core.hpp"
#include "util/files.hpp"
#include "util/humanize.hpp"

namespace hotspot {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using json = nlohmann::ordered_json;

namespace {

constexpr int kFormat = 1;

// ---- reading, field by field, naming the field that is wrong

[[noreturn]] void bad_field(const std::string& name, const std::string& problem) {
    throw ReceiptError(fmt::format("Build receipt: field \"{}\" {}", name, problem));
}

std::string field_name(const std::string& where, const char* name) {
    return where.empty() ? name : where + "." + name;
}

const json& field(const json& object, const std::string& where, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        bad_field(field_name(where, name), "is missing");
    }
    return *found;
}

std::string text(const json& object, const std::string& where, const char* name) {
    const json& value = field(object, where, name);
    if (!value.is_string()) {
        bad_field(field_name(where, name), "must be a text");
    }
    return value.get<std::string>();
}

std::uint64_t count(const json& object, const std::string& where, const char* name) {
    const json& value = field(object, where, name);
    if (!value.is_number_unsigned()) {
        bad_field(field_name(where, name), "must be a whole number of at least 0");
    }
    return value.get<std::uint64_t>();
}

bool is_sha256(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::string sha256(const json& object, const std::string& where, const char* name,
                   bool may_be_empty) {
    std::string value = text(object, where, name);
    if (!is_sha256(value) && !(may_be_empty && value.empty())) {
        bad_field(field_name(where, name), "must be 64 lower-case hexadecimal digits");
    }
    return value;
}

// A checker reads the listed paths below a mount point: none may lead out.
std::string relative_path(const json& object, const std::string& where) {
    std::string value = text(object, where, "path");
    bool inside = !value.empty() && value.front() != '/' && value.find('\\') == std::string::npos;
    for (std::size_t start = 0; inside && start <= value.size();) {
        const std::size_t end = std::min(value.find('/', start), value.size());
        const std::string part = value.substr(start, end - start);
        inside = !part.empty() && part != "." && part != "..";
        start = end + 1;
    }
    if (!inside) {
        bad_field(field_name(where, "path"), "must be a relative path inside the partition");
    }
    return value;
}

const json& list(const json& object, const char* name) {
    const json& value = field(object, "", name);
    if (!value.is_array()) {
        bad_field(name, "must be a list");
    }
    return value;
}

std::string element(const char* list_name, std::size_t index, const json& value) {
    std::string where = fmt::format("{}[{}]", list_name, index);
    if (!value.is_object()) {
        bad_field(where, "must be an object");
    }
    return where;
}

ReceiptItem item_from_json(const json& value, const std::string& where) {
    ReceiptItem item;
    item.id = text(value, where, "id");
    item.title = text(value, where, "title");
    item.version = text(value, where, "version");
    item.language = text(value, where, "language");
    item.sha256 = sha256(value, where, "sha256", true);
    const json& size = field(value, where, "size");
    if (!size.is_number_integer()) {
        bad_field(field_name(where, "size"), "must be a whole number");
    }
    item.size = size.get<std::int64_t>();
    item.source = text(value, where, "source");
    return item;
}

// ---- hashing on every core

bool is_receipt_file(const fs::path& relative) {
    const std::string name = relative.generic_string();
    return name == RECEIPT_FILE || name == RECEIPT_PAGE;
}

// The page a hotspot user reaches from the home page, on a phone as on a
// laptop: each item is a short list of its fields rather than a row of seven
// columns, and long unbroken values (digests, addresses) wrap instead of
// widening the page. Every {{value}} is HTML-escaped by the template engine.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Build receipt of {{image_name}}</title>
<style>
body { font-family: sans-serif; margin: 1em auto; padding: 0 1em; max-width: 60em; color: #222; line-height: 1.4; }
h1, h2, h3 { line-height: 1.2; }
.item { border: 1px solid #ccc; border-radius: 4px; padding: .2em .8em .6em; margin-bottom: 1em; }
.item h3 { margin: .5em 0; overflow-wrap: anywhere; }
dl { display: grid; grid-template-columns: max-content minmax(0, 1fr); gap: .2em 1em; margin: 0; }
dt { font-weight: bold; }
dd { margin: 0; min-width: 0; overflow-wrap: anywhere; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
th, td { border: 1px solid #ccc; padding: .3em .6em; text-align: left; vertical-align: top; overflow-wrap: anywhere; }
th { width: 35%; }
code { font-size: .85em; overflow-wrap: anywhere; }
</style>
</head>
<body>
<h1>Build receipt</h1>
<p>{{image_name}}: built on {{created}} by Quarn Hotspot {{program_version}}.
{{file_count}} files on the data partition.</p>
<h2>Content</h2>
{{#items}}
<section class="item">
<h3>{{title}}</h3>
<dl>
<dt>Identifier</dt><dd>{{id}}</dd>
{{#has_version}}<dt>Version</dt><dd>{{version}}</dd>
{{/has_version}}{{#has_language}}<dt>Language</dt><dd>{{language}}</dd>
{{/has_language}}<dt>Size</dt><dd>{{size}}</dd>
<dt>Source</dt><dd>{{source}}</dd>
{{#has_sha256}}<dt>SHA-256</dt><dd><code>{{sha256}}</code></dd>
{{/has_sha256}}</dl>
</section>
{{/items}}
<h2>Choices</h2>
<table>
{{#choices}}
<tr><th>{{name}}</th><td>{{value}}</td></tr>
{{/choices}}
</table>
</body>
</html>
)";
// Every WiFi user can read the page: a file taken from the builder's disk is
// named by its file name, never by the folders it lay in on that host.
std::string shown_source(const std::string& source) {
    const auto local = local_file_of(source);
    return local ? local->filename().string() : source;
}

}  // namespace

Receipt served_receipt(Receipt receipt) {
    for (auto& item : receipt.items) {
        item.source = shown_source(item.source);
    }
    return receipt;
}

ordered_json receipt_to_json(const Receipt& receipt) {
    ordered_json document;
    document["format"] = kFormat;
    document["program_version"] = receipt.program_version;
    document["created"] = receipt.created;
    document["image_name"] = receipt.image_name;
    if (receipt.image_size) {
        document["image_size"] = *receipt.image_size;
    }
    if (receipt.image_sha256) {
        document["image_sha256"] = *receipt.image_sha256;
    }
    document["choices"] = receipt.choices.is_null() ? ordered_json::object() : receipt.choices;
    document["items"] = ordered_json::array();
    for (const auto& item : receipt.items) {
        document["items"].push_back({{"id", item.id},
                                     {"title", item.title},
                                     {"version", item.version},
                                     {"language", item.language},
                                     {"sha256", item.sha256},
                                     {"size", item.size},
                                     {"source", item.source}});
    }
    document["files"] = ordered_json::array();
    for (const auto& file : receipt.files) {
        document["files"].push_back(
            {{"path", file.path}, {"size", file.size}, {"sha256", file.sha256}});
    }
    return document;
}

Receipt receipt_from_json(const json& document) {
    if (!document.is_object()) {
        throw ReceiptError("Build receipt: not a JSON object");
    }
    const json& format = field(document, "", "format");
    if (!format.is_number_integer()) {
        bad_field("format", "must be a whole number");
    }
    if (format.get<std::int64_t>() != kFormat) {
        throw ReceiptError(fmt::format("Build receipt: format {} is not known to this version",
                                       format.get<std::int64_t>()));
    }
    Receipt receipt;
    receipt.program_version = text(document, "", "program_version");
    receipt.created = text(document, "", "created");
    receipt.image_name = text(document, "", "image_name");
    if (document.contains("image_size")) {
        receipt.image_size = count(document, "", "image_size");
    }
    if (document.contains("image_sha256")) {
        receipt.image_sha256 = sha256(document, "", "image_sha256", false);
    }
    const json& choices = field(document, "", "choices");
    if (!choices.is_object()) {
        bad_field("choices", "must be an object");
    }
    receipt.choices = choices;
    const json& items = list(document, "items");
    for (std::size_t i = 0; i < items.size(); ++i) {
        receipt.items.push_back(item_from_json(items[i], element("items", i, items[i])));
    }
    const json& files = list(document, "files");
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string where = element("files", i, files[i]);
        receipt.files.push_back({relative_path(files[i], where), count(files[i], where, "size"),
                                 sha256(files[i], where, "sha256", false)});
    }
    return receipt;
}

Receipt read_receipt(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ReceiptError("Cannot read the build receipt " + file.string());
    }
    json document;
    try {
        document = json::parse(in);
    } catch (const json::exception& e) {
        throw ReceiptError(fmt::format("{} is not JSON: {}", file.string(), e.what()));
    }
    try {
        return receipt_from_json(document);
    } catch (const ReceiptError& e) {
        throw ReceiptError(fmt::format("{}: {}", file.string(), e.what()));
    }
}

void write_receipt(const Receipt& receipt, const fs::path& file) {
    // ASCII only, so that any tool on any host reads it the same; a title
    // that is not valid UTF-8 gets replacement characters instead of failing.
    const std::string text =
        receipt_to_json(receipt).dump(2, ' ', true, ordered_json::error_handler_t::replace) + "\n";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("Cannot write the build receipt " + file.string());
    }
}

std::vector<ReceiptFile> list_data_files(const fs::path& root, Logger* logger) {
    std::vector<ReceiptFile> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        if (!it->is_regular_file() || it->is_symlink()) {
            continue;
        }
        const fs::path relative = it->path().lexically_relative(root);
        if (!is_receipt_file(relative)) {
            files.push_back({relative.generic_string(), it->file_size(), ""});
        }
    }
    std::sort(files.begin(), files.end(),
              [](const ReceiptFile& a, const ReceiptFile& b) { return a.path < b.path; });
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& file : files) {
        sizes.push_back(file.size);
    }
    run_on_every_core(sizes, logger, "sha-256", [&](std::size_t i) {
        files[i].sha256 = get_checksum_on_this_thread(root / files[i].path);
    });
    return files;
}

std::vector<FileCheck> check_data_files(const fs::path& root, const std::vector<ReceiptFile>& files,
                                        Logger* logger) {
    std::vector<FileCheck> checks(files.size());
    std::vector<std::uint64_t> sizes;
    sizes.reserve(files.size());
    for (const auto& file : files) {
        sizes.push_back(file.size);
    }
    run_on_every_core(sizes, logger, "sha-256", [&](std::size_t i) {
        FileCheck& check = checks[i];
        check.path = files[i].path;
        const fs::path path = root / files[i].path;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(path, error))) {
            check.result = FileCheck::Result::missing;
            return;
        }
        const auto size = fs::file_size(path, error);
        if (error) {
            check.result = FileCheck::Result::unreadable;
        } else if (size != files[i].size) {
            check.result = FileCheck::Result::changed;
        } else {
            try {
                check.result = get_checksum_on_this_thread(path) == files[i].sha256
                                   ? FileCheck::Result::same
                                   : FileCheck::Result::changed;
            } catch (const std::exception&) {
                check.result = FileCheck::Result::unreadable;
            }
        }
    });
    return checks;
}

std::string receipt_page(const Receipt& receipt) {
    namespace mustache = kainjow::mustache;
    mustache::data items = mustache::data::type::list;
    for (const auto& item : receipt.items) {
        mustache::data row = mustache::data::type::object;
        row.set("title", item.title);
        row.set("id", item.id);
        row.set("version", item.version);
        row.set("language", item.language);
        row.set("size", human_readable_size(static_cast<double>(item.size)));
        row.set("source", shown_source(item.source));
        row.set("sha256", item.sha256);
        // Fields the build did not know are left out rather than shown empty.
        row.set("has_version", !item.version.empty());
        row.set("has_language", !item.language.empty());
        row.set("has_sha256", !item.sha256.empty());
        items.push_back(row);
    }
    mustache::data choices = mustache::data::type::list;
    if (receipt.choices.is_object()) {
        for (const auto& [name, value] : receipt.choices.items()) {
            mustache::data row = mustache::data::type::object;
            row.set("name", name);
            row.set("value",
                    value.is_string()
                        ? value.get<std::string>()
                        : value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
            choices.push_back(row);
        }
    }
    mustache::data root = mustache::data::type::object;
    root.set("image_name", receipt.image_name);
    root.set("created", receipt.created);
    root.set("program_version", receipt.program_version);
    root.set("file_count", std::to_string(receipt.files.size()));
    root.set("items", items);
    root.set("choices", choices);
    mustache::mustache page(kPage);
    return page.render(root);
}

}  // namespace hotspot

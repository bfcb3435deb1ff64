// Build step: turns the page folder into a C++ source that the program
// embeds.
//
//   veltaro_asset_gen OUTPUT.cpp --script /app.js=FILE --page /index.html=FILE
//                     --asset /styles.css=FILE --icon FILE
//                     [--user-script NAME=FILE ...]
//
// Every page file is stored Brotli-compressed together with its plain size.
// Pages given with --page are HTML documents (they get an entry in the
// per-document hash table, with no hashes of their own). The icon is
// embedded uncompressed (it is PNG data already).
//
// Scripts: in the page's script (--script) and in every user script
// (--user-script), each "@PLACEHOLDER@" is replaced by its value from
// bridge/names.hpp; a placeholder that header doesn't define, or (when user
// scripts are given) one that no script names, is an error. Each script is
// embedded as it then reads. The page's script is also hashed as it then
// reads: its content-security hash source, "'sha256-" +
// Base64(SHA-256(plain bytes)) + "'", is written next to the assets, so any
// change to the script changes the hash at the next build.
//
// A script given with --user-script is not served: the shell injects it
// into the page as a user script. The generated source defines
// `std::string_view NAME_script()` for it (declared in
// shell/page_scripts.hpp).
//
// The output is written to a temporary file and renamed over OUTPUT, so a
// failed run never leaves half a source behind. Exit status 0 on success,
// 1 with a message on standard error otherwise.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/names.hpp"

namespace {

struct Input {
    std::string path;  // the asset path, with its leading "/"
    std::string file;
    bool page = false;
    bool script = false;
};

// A script injected by the shell rather than served.
struct UserScript {
    std::string name;  // the generated function is NAME_script()
    std::string file;
};

std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string brotli(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0)
        size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string hash_source(const std::string& plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string b64(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                  static_cast<int>(length));
    b64.resize(static_cast<std::size_t>(written));
    return "'sha256-" + b64 + "'";
}

std::string byte_array(const std::string& name, const std::string& bytes) {
    std::ostringstream out;
    out << "alignas(8) const std::uint8_t " << name << "[] = {";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            out << "\n   ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    }
    if (bytes.empty())
        out << " 0";
    out << "\n};\n";
    return out.str();
}

// A C++ string literal for `text` (the asset paths and hashes are ASCII).
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

Input parse_input(const std::string& argument, bool page, bool script) {
    auto eq = argument.find('=');
    if (eq == std::string::npos || argument.empty() || argument[0] != '/')
        throw std::runtime_error("expected /PATH=FILE, got " + argument);
    return Input{argument.substr(0, eq), argument.substr(eq + 1), page, script};
}

UserScript parse_user_script(const std::string& argument) {
    auto eq = argument.find('=');
    std::string name = argument.substr(0, eq);
    bool plain = !name.empty();
    for (char c : name)
        plain = plain && ((c >= 'a' && c <= 'z') || c == '_');
    if (eq == std::string::npos || !plain)
        throw std::runtime_error("expected NAME=FILE (NAME of a-z and _), got " + argument);
    return UserScript{name, argument.substr(eq + 1)};
}

bool placeholder_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Safe in a JavaScript string literal and as a C++ identifier's text.
void check_value(std::string_view name, std::string_view value) {
    bool plain = !value.empty();
    for (char c : value) {
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-' || c == ':');
    }
    if (!plain)
        throw std::runtime_error("the value of @" + std::string(name) +
                                 "@ is not plain ASCII of letters, digits, _, - and :");
}

// `text` with every "@NAME@" replaced by its value; the names met go to
// `used`. Fails on a name bridge/names.hpp doesn't define.
std::string substitute(const std::string& text, const std::string& file,
                       std::set<std::string>& used) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t open = text.find('@', at);
        if (open == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        std::size_t end = open + 1;
        while (end < text.size() && placeholder_char(text[end]))
            ++end;
        if (end == open + 1 || end >= text.size() || text[end] != '@') {
            // A lone "@" (an address, a decorator): kept as it is.
            out.append(text, at, open + 1 - at);
            at = open + 1;
            continue;
        }
        const std::string name = text.substr(open + 1, end - open - 1);
        const std::string_view* value = nullptr;
        for (const auto& [key, replacement] : veltaro::bridge::kScriptPlaceholders) {
            if (key == name)
                value = &replacement;
        }
        if (value == nullptr)
            throw std::runtime_error("unknown placeholder @" + name + "@ in " + file);
        check_value(name, *value);
        used.insert(name);
        out.append(text, at, open - at);
        out.append(*value);
        at = end + 1;
    }
    return out;
}

std::string generate(const std::vector<Input>& inputs, const std::string& icon_file,
                     const std::vector<UserScript>& user_scripts) {
    std::ostringstream out;
    out << "// Generated by veltaro_asset_gen from the page folder. Do not edit.\n"
        << "#include \"shell/assets.hpp\"\n"
        << (user_scripts.empty() ? "" : "#include \"shell/page_scripts.hpp\"\n") << '\n'
        << "#include <cstdint>\n\n"
        << "namespace veltaro::shell {\n\nnamespace {\n\n";

    std::vector<std::string> hashes;
    std::vector<std::string> pages;
    std::set<std::string> used;  // the placeholders the scripts name
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string plain = read_file(inputs[i].file);
        if (inputs[i].script)
            plain = substitute(plain, inputs[i].file, used);
        out << byte_array("kStored" + std::to_string(i), brotli(plain));
        out << "constexpr std::size_t kPlainSize" << i << " = " << plain.size() << ";\n\n";
        if (inputs[i].script)
            hashes.push_back(hash_source(plain));
        if (inputs[i].page)
            pages.push_back(inputs[i].path);
    }
    out << byte_array("kIcon", read_file(icon_file)) << '\n';

    out << "const EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        out << "    {" << literal(inputs[i].path) << ", {kStored" << i << ", sizeof kStored" << i
            << "}, kPlainSize" << i << "},\n";
    }
    out << "};\n\n";

    out << "const std::string_view kScriptHashes[] = {\n";
    for (const auto& hash : hashes)
        out << "    " << literal(hash) << ",\n";
    if (hashes.empty())
        out << "    {},\n";
    out << "};\n\n";

    out << "const DocumentHashes kDocumentHashes[] = {\n";
    for (const auto& page : pages)
        out << "    {" << literal(page) << ", {}},\n";
    if (pages.empty())
        out << "    {},\n";
    out << "};\n\n";

    // The user scripts, with their placeholders replaced.
    std::set<std::string> names;
    std::vector<std::size_t> script_sizes;
    for (std::size_t i = 0; i < user_scripts.size(); ++i) {
        if (!names.insert(user_scripts[i].name).second)
            throw std::runtime_error("user script " + user_scripts[i].name + " given twice");
        std::string text = substitute(read_file(user_scripts[i].file), user_scripts[i].file, used);
        out << byte_array("kUserScript" + std::to_string(i), text) << '\n';
        script_sizes.push_back(text.size());
    }
    if (!user_scripts.empty()) {
        for (const auto& [name, value] : veltaro::bridge::kScriptPlaceholders) {
            if (used.count(std::string(name)) == 0)
                throw std::runtime_error("placeholder @" + std::string(name) +
                                         "@ is named by no script");
        }
    }
    out << "}  // namespace\n\n";

    for (std::size_t i = 0; i < user_scripts.size(); ++i) {
        out << "std::string_view " << user_scripts[i].name << "_script() {\n"
            << "    return {reinterpret_cast<const char*>(kUserScript" << i << "), "
            << script_sizes[i] << "};\n"
            << "}\n\n";
    }

    out << "const EmbeddedAssets& embedded_page_assets() {\n"
        << "    static const EmbeddedAssets assets{\n"
        << "        kAssets,\n"
        << "        std::span<const std::string_view>(kScriptHashes, " << hashes.size() << "),\n"
        << "        std::span<const DocumentHashes>(kDocumentHashes, " << pages.size() << "),\n"
        << "        std::span<const std::uint8_t>(kIcon, sizeof kIcon),\n"
        << "    };\n"
        << "    return assets;\n"
        << "}\n\n}  // namespace veltaro::shell\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2)
            throw std::runtime_error("usage: veltaro_asset_gen OUTPUT.cpp [options]");
        std::string output = argv[1];
        std::vector<Input> inputs;
        std::string icon;
        std::vector<UserScript> user_scripts;
        for (int i = 2; i < argc; ++i) {
            std::string option = argv[i];
            if (i + 1 >= argc)
                throw std::runtime_error("missing value after " + option);
            std::string value = argv[++i];
            if (option == "--script") {
                inputs.push_back(parse_input(value, false, true));
            } else if (option == "--page") {
                inputs.push_back(parse_input(value, true, false));
            } else if (option == "--asset") {
                inputs.push_back(parse_input(value, false, false));
            } else if (option == "--user-script") {
                user_scripts.push_back(parse_user_script(value));
            } else if (option == "--icon") {
                icon = value;
            } else {
                throw std::runtime_error("unknown option " + option);
            }
        }
        if (icon.empty())
            throw std::runtime_error("--icon is required");

        std::string source = generate(inputs, icon, user_scripts);
        std::string temp = output + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << source;
            if (!out.flush())
                throw std::runtime_error("cannot write " + temp);
        }
        if (std::rename(temp.c_str(), output.c_str()) != 0)
            throw std::runtime_error("cannot rename " + temp + " to " + output);
    } catch (const std::exception& e) {
        std::cerr << "veltaro_asset_gen: " << e.what() << '\n';
        return 1;
    }
    return 0;
}

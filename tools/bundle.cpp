// Build tool: joins the browser client's modules into the one module the page loads.
//   bundle OUT ENTRY.js MODULE.js...
// ENTRY is one of the modules; imports name modules by their file names beside it.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "module_bundle.hpp"

namespace {

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::filesystem::path& path, const std::string& bytes) {
    const auto tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: bundle OUT ENTRY.js MODULE.js...\n";
        return 2;
    }
    try {
        std::map<std::string, std::string> modules;
        for (int i = 3; i < argc; ++i) modules[std::filesystem::path(argv[i]).filename().string()] = readAll(argv[i]);
        const std::string entry = std::filesystem::path(argv[2]).filename().string();
        writeAll(argv[1], "// The client's modules joined into one by the build (tools/bundle.cpp); edit them, not this.\n" +
                              tools::bundleModules(modules, entry));
    } catch (const std::exception& e) {
        std::cerr << "bundle: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

/*
 * Turns each source into a body of plain declarations plus lists of its imports, exports and
 * top-level names, then joins the bodies into one string. The work is line by line with regular
 * expressions, not a JavaScript parser, so a line in a form it cannot handle throws with file and
 * line. Every module is parsed before the walk from the entry starts, since the walk checks
 * imported names against the exports of modules it has not visited yet. The walk fills the order
 * that both the name check and the final output read.
 */
#include "module_bundle.hpp"

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tools {
namespace {

struct Import {
    std::string from;                // file name of the imported module
    // An import written with empty braces, {}, ends up the same way.
    std::vector<std::string> names;  // empty: imported for its effects only
    int line;
};

struct Module {
    std::vector<Import> imports;
    std::set<std::string> exports;
    std::set<std::string> declared;  // top-level names, exported or not
    std::string body;                // the source without its import lines and export words
};

[[noreturn]] void fail(const std::string& file, int line, const std::string& what) {
    throw std::runtime_error(file + ":" + std::to_string(line) + ": " + what);
}

// Splits at commas and allows spaces around each name, so " a, b " gives a and b. A renaming such
// as "a as b" fails the match: once the import line is gone, the importer can only use the name
// the exporter declared.
std::vector<std::string> namesOf(const std::string& list, const std::string& file, int line) {
    static const std::regex name(R"(\s*([A-Za-z_$][\w$]*)\s*)");
    std::vector<std::string> names;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        std::smatch m;
        if (!std::regex_match(part, m, name)) fail(file, line, "an import the bundle cannot join: {" + list + "}");
        names.push_back(m[1]);
    }
    return names;
}

Module parse(const std::string& file, const std::string& source) {
    static const std::regex named(R"(import \{([^}]*)\} from '\./([\w-]+\.js)';\s*)");
    static const std::regex bare(R"(import '\./([\w-]+\.js)';\s*)");
    static const std::regex exported(R"(export ((?:async )?function\*? |class |const |let ).*)");
    static const std::regex declaration(R"((?:async )?(?:function\*?|class|const|let|var) +([A-Za-z_$][\w$]*).*)");
    Module m;
    std::stringstream in(source);
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
        // Counted before any line is skipped, so errors give the line in the source, not in the
        // shortened body.
        ++line;
        std::smatch match;
        if (text.starts_with("import")) {
            if (std::regex_match(text, match, named))
                m.imports.push_back({match[2], namesOf(match[1], file, line), line});
            else if (std::regex_match(text, match, bare))
                m.imports.push_back({match[1], {}, line});
            else
                fail(file, line, "an import the bundle cannot join: " + text);
            continue;
        }
        // Comment lines and blank lines go: fewer bytes over a slow line. That is exact only
        // while no string or template literal goes over lines.
        const auto first = text.find_first_not_of(" \t\r");
        if (first == std::string::npos || text.compare(first, 2, "//") == 0) continue;
        // An odd number of backticks means a template literal is still open at the end of the
        // line.
        if (std::count(text.begin(), text.end(), '`') % 2 != 0 || text.ends_with("\\"))
            fail(file, line, "a string over lines, which the bundle cannot join: " + text);
        bool isExport = false;
        if (text.starts_with("export")) {
            if (!std::regex_match(text, exported)) fail(file, line, "an export the bundle cannot join: " + text);
            // Seven characters are "export " with its space: "export const a = 1;" becomes "const
            // a = 1;", which the declaration pattern below can then match.
            text.erase(0, 7);
            isExport = true;
        }
        // The pattern must match from the first column, so an indented declaration, local to a
        // function or block, is not recorded.
        if (std::regex_match(text, match, declaration)) {
            m.declared.insert(match[1]);
            if (isExport) m.exports.insert(match[1]);
        }
        m.body += text;
        m.body += '\n';
    }
    return m;
}

class Bundler {
public:
    explicit Bundler(const std::map<std::string, std::string>& sources) {
        for (const auto& [file, source] : sources) modules_.emplace(file, parse(file, source));
    }

    std::string run(const std::string& entry) {
        if (!modules_.count(entry)) throw std::runtime_error("no module " + entry);
        visit(entry);
        for (const auto& [file, module] : modules_)
            if (!visited_.count(file)) throw std::runtime_error(file + ": no import reaches this module");
        checkNames();
        std::string out;
        for (const auto& file : order_) out += "// " + file + "\n" + modules_.at(file).body;
        return out;
    }

private:
    // Depth first, each module after its imports: the order in which a browser evaluates them.
    // A module already begun (an import cycle) is not begun again, as in the browser.
    void visit(const std::string& file) {
        // Marked before its imports are followed, which is what ends the recursion on a cycle.
        if (!visited_.insert(file).second) return;
        const Module& m = modules_.at(file);
        for (const Import& imp : m.imports) {
            auto target = modules_.find(imp.from);
            if (target == modules_.end()) fail(file, imp.line, "imports " + imp.from + ", which is not among the modules");
            for (const auto& name : imp.names)
                if (!target->second.exports.count(name))
                    fail(file, imp.line, "imports " + name + ", which " + imp.from + " does not export");
            visit(imp.from);
        }
        // Added only after its imports: if a imports b and c, and b imports c, the order is c, b,
        // a.
        order_.push_back(file);
    }

    void checkNames() const {
        std::map<std::string, std::string> owner;
        for (const auto& file : order_)
            for (const auto& name : modules_.at(file).declared) {
                // emplace keeps the first owner, so on a clash the message can name both files.
                auto [at, fresh] = owner.emplace(name, file);
                if (!fresh) throw std::runtime_error(file + " and " + at->second + " both declare " + name);
            }
    }

    std::map<std::string, Module> modules_;
    std::set<std::string> visited_;
    std::vector<std::string> order_;
};

}  // namespace

std::string bundleModules(const std::map<std::string, std::string>& modules, const std::string& entry) {
    return Bundler(modules).run(entry);
}

}  // namespace tools

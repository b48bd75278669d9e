// The join of the client's modules: the order a browser would evaluate them in, and a build
// error, never a broken page, for whatever the join cannot keep exact.
#include <gtest/gtest.h>

#include <stdexcept>

#include "module_bundle.hpp"

using tools::bundleModules;

// Modules are placed depth first, each after its imports: main.js leads to b.js, which leads to
// d.js, so d comes first, then b, then c, whose imports are both out already. Lines holding only a
// comment and blank lines go, but a comment after code stays, and the // inside the template
// literal is not taken for one.
TEST(Bundle, ModulesComeAfterWhatTheyImportInImportOrderEachOnceWithoutImportsExportWordsOrComments) {
    const std::map<std::string, std::string> modules{
        {"main.js", "// entry\nimport './b.js';\nimport { c1, c2 } from './c.js';\n\nc1(c2, `${c2}//`); // runs\n"},
        {"b.js", "import { D } from './d.js';\nexport const b = new D();\n"},
        {"c.js", "import { D } from './d.js';\nimport './b.js';\nexport function c1(x) {\n  // the same\n  return x;\n}\nexport let c2 = 2;\n"},
        {"d.js", "export class D {}\nexport async function later() {}\n"},
    };
    EXPECT_EQ(bundleModules(modules, "main.js"),
              "// d.js\nclass D {}\nasync function later() {}\n"
              "// b.js\nconst b = new D();\n"
              "// c.js\nfunction c1(x) {\n  return x;\n}\nlet c2 = 2;\n"
              "// main.js\nc1(c2, `${c2}//`); // runs\n");
}

TEST(Bundle, AnImportCycleJoinsEachModuleOnceAsTheBrowserEvaluatesIt) {
    const std::map<std::string, std::string> modules{
        {"a.js", "import { b } from './b.js';\nexport function a() { return b; }\n"},
        {"b.js", "import { a } from './a.js';\nexport function b() { return a; }\n"},
    };
    // a.js is already being visited when b.js imports it, so the visit does not go round again and
    // b.js is written first.
    EXPECT_EQ(bundleModules(modules, "a.js"),
              "// b.js\nfunction b() { return a; }\n// a.js\nfunction a() { return b; }\n");
}

TEST(Bundle, WhatTheJoinCannotKeepExactIsABuildErrorNamingWhere) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> modules;
        const char* message;
    };
    // Exports x, which the cases import, rename or declare a second time.
    const std::string b = "export const x = 1;\n";
    // The number in a message is the line, counted from 1, where the offending statement starts: 2
    // for the default import after a blank line, 1 for the import spread over three. The
    // undeclared export matters because joined modules share one scope, where y would resolve
    // although a browser refuses the import. The strings over lines hold a line that looks like a
    // comment and would be dropped.
    const Case cases[] = {
        {"a namespace import", {{"m.js", "import * as all from './b.js';\n"}, {"b.js", b}}, "m.js:1: an import"},
        {"a default import", {{"m.js", "\nimport x from './b.js';\n"}, {"b.js", b}}, "m.js:2: an import"},
        {"a renamed import", {{"m.js", "import { x as y } from './b.js';\n"}, {"b.js", b}}, "m.js:1: an import"},
        {"an import over lines", {{"m.js", "import {\n  x,\n} from './b.js';\n"}, {"b.js", b}}, "m.js:1: an import"},
        {"an import from elsewhere", {{"m.js", "import { x } from '/lib/b.js';\n"}, {"b.js", b}}, "m.js:1: an import"},
        {"a default export", {{"m.js", "export default 1;\n"}}, "m.js:1: an export"},
        {"an export list", {{"m.js", "const x = 1;\nexport { x };\n"}}, "m.js:2: an export"},
        {"a re-export", {{"m.js", "import './b.js';\nexport * from './b.js';\n"}, {"b.js", b}}, "m.js:2: an export"},
        {"a name its module does not export",
         {{"m.js", "import { y } from './b.js';\n"}, {"b.js", b + "const y = 2;\n"}},
         "m.js:1: imports y, which b.js does not export"},
        {"a module that is not there", {{"m.js", "import './gone.js';\n"}}, "m.js:1: imports gone.js"},
        {"a module no import reaches", {{"m.js", "run();\n"}, {"b.js", b}}, "b.js: no import reaches"},
        {"a name two modules declare",
         {{"m.js", "import './b.js';\nfunction x() {}\n"}, {"b.js", b}}, "both declare x"},
        {"no entry", {{"b.js", b}}, "no module m.js"},
        {"a template over lines", {{"m.js", "const t = `a\n// b`;\n"}}, "m.js:1: a string over lines"},
        {"a string over lines", {{"m.js", "const s = 'a\\\n// b';\n"}}, "m.js:1: a string over lines"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        try {
            bundleModules(k.modules, "m.js");
            // Reached only when nothing was thrown; it does not end the test, so the remaining
            // cases still run.
            ADD_FAILURE() << "joined";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
        }
    }
}

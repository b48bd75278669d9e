// Joins the browser client's ES modules into one module, so that a page loads one file instead
// of a module and then each of its imports over a slow link.
#pragma once

#include <map>
#include <string>

namespace tools {

// The modules by file name ("dom.js" -> its source). Returns one module: every module reached
// from `entry`, in the order a browser evaluates them (each after the modules it imports, in
// the order of its import lines), with its import lines, comment lines and blank lines taken
// out and the `export` before its declarations dropped. The client keeps to a form that makes
// this exact, and anything else is an error naming the file and line (std::runtime_error):
//   imports   `import { a, b } from './x.js';` or `import './x.js';`, each on one line of its own
//   exports   `export function|async function|class|const|let name` at the start of a line
//   strings   none over lines (no template literal or backslash at a line's end), so that a
//             line starting with // is always a comment
// Also refused: a name imported that its module does not export, one top-level name declared
// by two modules (they share one scope once joined), and a module that no import reaches.
std::string bundleModules(const std::map<std::string, std::string>& modules, const std::string& entry);

}  // namespace tools

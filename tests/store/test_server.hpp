#pragma once
// A server that a test case needs, named by an environment variable (`./netdisk test` starts
// scratch ones). Without it the case skips, unless CI=true, where a missing server fails it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace store_test {

// The variable's value, or nothing (and a failure recorded under CI=true).
inline std::optional<std::string> testServer(const char* variable, const char* what) {
    const char* value = std::getenv(variable);
    if (value && *value) return std::string(value);
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") ADD_FAILURE() << "CI=true but " << variable << " names no " << what;
    return std::nullopt;
}

}  // namespace store_test

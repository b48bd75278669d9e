#pragma once
// Private to the store: runs a SOCI call and turns any SOCI failure into DatabaseError.
#include <soci/soci.h>

#include "store/database.hpp"

namespace store::detail {

// The engine's message without SOCI's context lines (which would quote the statement and
// its bound values, passwords included) nor the backends' own prefixes.
std::string engineMessage(const soci::soci_error& e);

template <class F>
auto guarded(F&& f, DatabaseError::Kind kind = DatabaseError::Kind::Other) -> decltype(f()) {
    try {
        return f();
    } catch (const soci::soci_error& e) {
        throw DatabaseError(engineMessage(e), kind);
    }
}

}  // namespace store::detail

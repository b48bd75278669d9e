#pragma once
// Where the database lives: a SQLite file path, or a PostgreSQL server named by a URI
// (postgresql://user:password@host:port/dbname?param=value, every part optional). The store
// parses the URI itself and hands the driver libpq's keyword form: SOCI cuts a URI apart at its
// own syntax. Whatever is shown or logged of an address goes through maskPassword first.
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

// A URI with a PostgreSQL scheme (postgresql:// or postgres://); anything else is a file path.
bool isPostgresAddress(std::string_view address);

struct PostgresAddress {
    // Each part decoded; empty when the URI leaves it out (libpq's default applies).
    std::string user, password, host, port, dbname;
    bool hasPassword = false;  // "user:@host" gives an empty password, which is not none
    std::vector<std::pair<std::string, std::string>> params;  // the query, in order
    // The password libpq will use: the user part's, or a password= parameter's.
    std::string secret() const;
};

// Throws std::invalid_argument, whose message shows the address masked, when the URI is malformed.
PostgresAddress parsePostgresAddress(std::string_view uri);

// libpq's "key='value' ..." form for SOCI's postgresql backend, with connect_timeout=10 unless
// the URI sets one.
std::string keywordForm(const PostgresAddress& address);

// The address as it may be shown: a URI's password (in the user part or a password= parameter)
// and a keyword form's password= become "***"; a file path comes back as it is.
std::string maskPassword(std::string_view address);

// Throws std::invalid_argument when the address names a database the store cannot use
// (a malformed PostgreSQL URI, another scheme, an empty path).
void checkAddress(std::string_view address);

}  // namespace store

#pragma once
// Connection strings are echoed in messages; their passwords must not be.

#include <string>
#include <string_view>

// The connection string with every value that can carry a secret replaced by "****": the
// value of any key whose name contains PWD or PASSWORD (any letter case, braced or not),
// (NOTE: a driver's own syntax) inside psqlODBC's pqopt={...} the values of such keys of libpq's (password=...),
// and in any value a driver may read as a URI (scheme://user:password@host/...?password=...)
// the password of its user information ("user:****@") and of its query.
// A value is masked as every driver and driver manager may read it (they differ on
// braces, blanks and repeated keys), so no reading finds a password in what is shown.
// Everything else stays as it was, so the operator still sees which server, database and
// user were tried.
std::u16string MaskConnectionString(std::u16string_view connection);

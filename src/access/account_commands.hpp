// The commands that look after a users file instead of serving: --hash-password and --new-key.
#pragma once

#include <string>

namespace camstream {

// camstream --hash-password: reads one password from standard input (from a terminal without
// echo, asked twice; otherwise its first line), prints its yescrypt hash and a newline on standard
// output. Returns the exit status: 0, or 1 with a line on standard error.
int runHashPassword();

// camstream --users FILE --new-key NAME: appends NAME's key line to FILE (created with mode 0600
// when missing; refused as readUsers refuses it, or when NAME is there already) and prints the
// key, once, on standard output. Returns the exit status: 0; 64 for a users file or name that is
// refused; 1 when the file cannot be written.
int runNewKey(const std::string& usersFile, const std::string& name);

}  // namespace camstream

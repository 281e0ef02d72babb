// An open(2) that never waits, for a library that opens files by name with the system's
// own open flags, as SQLite's file layer does through the call it lets a program replace.
// Its files lie in a folder that others may write, where a pipe can take a file's place:
// opening one read-only waits for a writer, and reading one waits for data, for ever.
// Since it takes open's place in such a table, it keeps open's shape: a descriptor the
// caller owns, or -1 with the reason in errno.
//
// Stateless; any thread.
#pragma once

namespace Vell::Platform {

// open(path, flags, mode), except that the open itself never waits and only a regular
// file, a folder or a character device is kept. A regular file's descriptor is as open
// gave it; a folder (SQLite opens the database's folder to flush it) and a character
// device (it reads /dev/urandom) stay non-blocking. Anything else (a pipe, a socket) is
// closed again: -1 with errno EPERM. Other failures are open's own (-1 and its errno).
int OpenWithoutWaiting(const char* path, int flags, int mode);

}  // namespace Vell::Platform

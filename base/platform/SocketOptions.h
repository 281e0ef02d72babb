// Options of sockets that a library (the HTTP client's libcurl) made and hands over
// before it connects them.
//
// Callable from any thread, on a socket the caller holds.
#pragma once

#include <cstdint>

namespace Vell::Net {

// Sets the socket's receive buffer (SO_RCVBUF) to `bytes`; the system may round or cap
// it. False with the error left for GetLastError when the socket refuses.
bool SetReceiveBufferSize(int socket, uint32_t bytes);

}  // namespace Vell::Net

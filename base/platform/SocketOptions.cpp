/*
 * Sets the receive buffer of a raw descriptor; the option takes an int, so larger sizes are capped
 * at INT_MAX.
 */
#include "base/platform/SocketOptions.h"

#include <sys/socket.h>

#include <climits>

namespace Vell::Net {

bool SetReceiveBufferSize(int socket, uint32_t bytes) {
  const int size = bytes > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

}  // namespace Vell::Net

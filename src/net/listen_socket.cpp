// The listening socket.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ip/tcp.hpp>

#include "common/memory.hpp"
#include "net/http_server.hpp"

namespace bm {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
// A storm of short-lived connections (each refused body closes its connection and the client opens another at
// once) arrives in bursts of hundreds; a queue of 128 overflows and the kernel drops the connections behind, /health
// included, whose clients retry only a second later. The kernel clamps this to net.core.somaxconn.
constexpr int kBacklog = 4096;
}  // namespace

Result<int> open_listener(const asio::ip::address& host, std::uint16_t port) {
    tcp::endpoint ep(host, port);
    int fd = ::socket(host.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Failure(os_error_text(errno));
    auto fail = [fd](int err) {
        ::close(fd);
        return Failure(os_error_text(err));
    };
    // Without it a restart fails for a minute while old connections linger in TIME_WAIT. On Linux it does not
    // let a second live listener share the port.
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
    if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return fail(errno);
    if (::listen(fd, kBacklog) != 0) return fail(errno);
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
    return fd;
}

}  // namespace bm

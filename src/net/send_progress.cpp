/*
 * Reports how far a socket's sent data has got: the bytes still in the kernel's send queue, read
 * by SIOCOUTQ, and where the kernel's tcp_info carries it, the bytes the peer acknowledged.
 */
#include "net/internal/send_progress.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace bm::net {

std::optional<SendProgress> send_progress(int fd) {
    if (fd < 0) return std::nullopt;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    SendProgress p;
    p.queued = queued > 0 ? static_cast<std::size_t>(queued) : 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    // An older kernel fills a shorter tcp_info without tcpi_bytes_acked; then acked keeps
    // SendProgress's own value, and the call still succeeds.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        p.acked = info.tcpi_bytes_acked;
    return p;
}

}  // namespace bm::net

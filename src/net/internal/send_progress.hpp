#pragma once
// What the kernel has done with the bytes a connection sent: how many wait in the socket (not yet sent, or sent
// and not yet acknowledged) and how many the peer has acknowledged in all. Kept apart from Asio's headers: the
// kernel's own TCP header, which has the acknowledged count, clashes with the C library's that Asio includes.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace bm::net {

struct SendProgress {
    std::size_t queued = 0;
    std::optional<std::uint64_t> acked;  // unknown on kernels that do not report it
};

// Nothing for a descriptor that is not a TCP socket.
std::optional<SendProgress> send_progress(int fd);

}  // namespace bm::net

#pragma once
// The pieces of the serve start-up that tests check one by one.
#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/failure.hpp"
#include "common/json.hpp"
#include "store/community_store.hpp"

namespace bm {

// 127.0.0.0/8 and exactly ::1; not 0.0.0.0, not ::, not ::ffff:127.0.0.1.
bool is_loopback_host(const boost::asio::ip::address& host);

// "Brindlemoor native community ready at http(s)://{host}:{port}" (IPv6 without brackets), no line break.
std::string ready_banner(const boost::asio::ip::address& host, std::uint16_t port, bool tls);

// "community.lock" beside "community.enc".
std::filesystem::path lock_path(const std::filesystem::path& store_path);

// Opens (creating it when missing, never truncating) and locks the lock file exclusively without waiting.
// Refused: "Another process owns this instance" caused by the system's error.
Result<LockFile> lock_instance(const std::filesystem::path& path);

struct StartedCommunity {
    Json config;
    CommunityStore store;
};

// The start road from the configuration to the normalised, saved store: configuration and storage key, store
// folder, lock, store file (or the first document), identity check, normalisation.
Result<StartedCommunity> open_community(const std::filesystem::path& config_path);

}  // namespace bm

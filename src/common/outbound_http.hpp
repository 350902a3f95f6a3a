#pragma once
// The one outbound HTTP client of the server (platform key set, TURN key service, GIF search, release staging).
//
// Each request runs on a fresh connection with one whole-request time-out (connecting, sending, the reply head
// and the whole body), never follows a redirect, speaks http and https only and applies no content decoding.
// HTTPS trusts the system's public roots; SSL_CERT_FILE / SSL_CERT_DIR replace them when set. A user name and
// password written into the URL travel as Basic authorization. Proxies from the environment are not used.
//
// The response goes to a sink: first its head (status and declared length), then the body chunk by chunk as it
// arrives. A sink that returns a failure stops the transfer at once and that failure becomes the result.
// Failure texts never carry the URL or its credentials.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.hpp"

namespace bm {

struct OutboundRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order, nothing added but Host
    std::string body;                                          // sent when non-empty (or the method is POST/PUT)
    std::chrono::milliseconds timeout{15000};                  // the whole request, body included
};

struct OutboundResponse {
    int status = 0;
    // The exact body length the response announced (Content-Length), absent when the body is framed otherwise
    // (chunked, until close) or the response has no body by definition (HEAD, 1xx, 204, 304).
    std::optional<std::uint64_t> content_length;
};

struct OutboundSink {
    // Called once, before any body byte, with the final response head.
    std::function<Status(const OutboundResponse&)> on_head;
    // Called for each body chunk as it arrives (chunk sizes are the transport's).
    std::function<Status(std::string_view)> on_chunk;
};

// The failure of a response whose status the caller refuses as an error ("HTTP status client error (404)").
Failure http_status_failure(int status);

class OutboundHttp {
public:
    // `threads`: size of the pool that runs asynchronous requests, kept apart from every other pool so that
    // slow remote parties never hold up password or image jobs.
    explicit OutboundHttp(std::size_t threads = 4);
    ~OutboundHttp();  // lets running requests finish; requests not yet started are dropped without `done`
    OutboundHttp(const OutboundHttp&) = delete;
    OutboundHttp& operator=(const OutboundHttp&) = delete;

    // Blocks the calling thread until the request has ended. Never call it on a thread that runs I/O tasks.
    Result<OutboundResponse> perform(const OutboundRequest& request, const OutboundSink& sink);

    // Runs the request on the client's own pool and calls `done` there with the result. The sink is called
    // on the same pool thread before `done`.
    void perform_async(OutboundRequest request, OutboundSink sink,
                       std::function<void(Result<OutboundResponse>)> done);

    // Ends every request of this client now and returns once none of its `done` callbacks can still run: running
    // transfers stop within about a second (not at their time-out) and, like requests still waiting for a
    // thread, complete with a failure. Blocking `perform` calls running meanwhile end the same way. The client
    // takes new requests again afterwards. For a shutdown whose completions must not outlive their receivers.
    void abort_requests();

private:
    struct Pool;
    std::unique_ptr<Pool> pool_;  // its threads start with the first asynchronous request
};

// The process-wide client.
OutboundHttp& outbound_http();

}  // namespace bm

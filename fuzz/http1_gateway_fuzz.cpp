// HTTP/1.1 requests, as raw bytes from a client, through the real connection code (head parsing, the Host
// rule, bodies and the body budget, keep-alive, draining) and the API gateway, with a stand-in behind it.
// Whatever arrives, nothing crashes and every body reservation is given back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "http/gateway.hpp"
#include "net/http_server.hpp"
#include "net/internal/transport.hpp"

namespace asio = boost::asio;
namespace net = bm::net;

namespace {

// A client that sends the input at once, then closes its side, and reads nothing.
struct MemoryStream final : net::AnyStream::Impl {
    asio::io_context& io;
    std::string in;
    std::size_t off = 0;
    bool closed = false;
    MemoryStream(asio::io_context& i, std::string data) : io(i), in(std::move(data)) {}
    asio::any_io_executor executor() override { return io.get_executor(); }
    void read_some(asio::mutable_buffer b, net::IoHandler h) override {
        std::size_t n = 0;
        net::error_code ec;
        if (closed) ec = asio::error::operation_aborted;
        else if (off == in.size()) ec = asio::error::eof;
        else {
            n = std::min(b.size(), in.size() - off);
            std::memcpy(b.data(), in.data() + off, n);
            off += n;
        }
        asio::post(io, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }
    // The client reads nothing but takes every byte at once.
    void write_some(std::span<const asio::const_buffer> v, net::IoHandler h) override {
        std::size_t n = 0;
        for (const asio::const_buffer& b : v) n += b.size();
        net::error_code ec = closed ? net::error_code(asio::error::broken_pipe) : net::error_code();
        asio::post(io, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, ec ? 0 : n); });
    }
    void write_all(std::span<const asio::const_buffer> v, std::chrono::steady_clock::duration, net::IoHandler h) override {
        write_some(v, std::move(h));
    }
    void shutdown(net::Handler h) override {
        asio::post(io, [h = std::move(h)]() mutable { std::move(h)(net::error_code()); });
    }
    void close() override { closed = true; }
    void expires_after(std::chrono::steady_clock::duration) override {}
    void expires_never() override {}
    std::string alpn() const override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    bm::TransportLimits config;
    config.body_budget = 64 * 1024;
    auto limits = std::make_shared<net::SharedLimits>(config);
    auto slot = std::make_shared<net::ConnectionSlot>();
    slot->limits = limits;
    bm::ApiHandler api = [](bm::ApiRequest) -> asio::awaitable<bm::Result<bm::HttpResponse>> {
        co_return bm::json_response(200, "{}");
    };
    bm::HttpHandler handler = [&api](bm::HttpRequest& r) { return bm::run_gateway(bm::AppState{}, r, api); };
    auto serve = [&]() -> asio::awaitable<void> {
        net::AnyStream s(std::make_unique<MemoryStream>(io, std::string(reinterpret_cast<const char*>(data), size)));
        std::string preread;
        auto h2 = co_await net::sniff_http2_preface(s, preread, *slot);
        if (!h2 || *h2) co_return;
        co_await net::serve_http1(std::move(s), std::move(preread), handler, slot, nullptr);
    };
    asio::co_spawn(io, serve(), [](std::exception_ptr e) {
        if (e) std::abort();  // the connection code must not throw
    });
    io.run();
    // Every share taken for the connection is back.
    if (limits->bodies->used() != 0 || limits->responses.used() != 0 || limits->requests != 0) std::abort();
    return 0;
}

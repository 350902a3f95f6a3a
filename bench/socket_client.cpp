// Many member sockets read by one thread on epoll, fast enough that the client is not what a socket bench
// measures. Driven by bench/socket_load.py (or any driver) over standard input and output:
//
//   socket_client --port P --room ROOM [--origin O] [--envelopes E] [--in-flight F] [--fanout-count C]
//                 [--timeout SECONDS]
//
// Standard input: one member token per line, then an empty line. The client opens one socket per token (each from
// its own loopback address, as members come from many hosts), waits for every snapshot and prints
// `connected N CUT`. Then each line `burst` or `fanout` on standard input runs that phase and prints one line of
// JSON with its figures; `quit` (or the end of input) ends it.
//
// burst: every socket sends E "join" envelopes to ROOM, F at most unanswered at any time over all sockets; then
// the client waits until every socket received what was acknowledged (or nothing moved for 5 s) and checks that
// each got every acknowledged envelope once, in sequence order.
// fanout: the first socket sends C envelopes one after another, the next once every socket has the last; per
// envelope the time from the first socket's receipt to the last one's (the server's fan-out) and from the send to
// the last receipt.
//
// Plain loopback only; every wait is bounded by --timeout.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time in seconds since `t` on the steady clock.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One generator for the whole process, seeded once, shared by uuids, frame masks and handshake
// keys.
std::mt19937_64& rng() {
    static std::mt19937_64 r(std::random_device{}());
    return r;
}

// Fills 36 characters and leaves the dashes at 8, 13, 18 and 23 from the initial fill. Position 14
// becomes the version digit '4', and position 19 becomes one of 8, 9, a or b (hex[8 + 0..3]).
std::string uuid4() {
    static const char* hex = "0123456789abcdef";
    std::string out(36, '-');
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        out[i] = hex[rng()() & 15];
    }
    out[14] = '4';
    out[19] = hex[8 + (rng()() & 3)];
    return out;
}

// Because the hashes are combined by xor, an id seen twice cancels out of the hash; burst
// therefore also compares envelope counts.
std::uint64_t id_hash(std::string_view id) {  // FNV-1a, summed by xor: a set's hash regardless of order
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Builds one client WebSocket frame with FIN set and the mask bit on the length byte. Lengths
// under 126 fit in 7 bits, lengths up to 65535 follow the marker 126 as two big-endian bytes, and
// larger ones follow 127 as eight bytes. A 300-byte text payload gives 0x81, 0xFE, 0x01, 0x2C.
std::string masked_frame(unsigned opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    // A fresh random key per frame; payload byte i is xored with key[i mod 4].
    const std::uint32_t mask = static_cast<std::uint32_t>(rng()());
    const unsigned char key[4] = {static_cast<unsigned char>(mask), static_cast<unsigned char>(mask >> 8),
                                  static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 24)};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    return f;
}

// The text after `key` up to the next quote, or empty.
std::string_view quoted_after(std::string_view text, std::string_view key) {
    // Only the first occurrence of `key` is considered; the result is also empty when no closing
    // quote follows.
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t start = at + key.size();
    const std::size_t end = text.find('"', start);
    return end == std::string_view::npos ? std::string_view() : text.substr(start, end - start);
}

// Returns -1 when the key is absent. At most 20 characters after the key are parsed, and strtoll
// stops at the first non-digit, so `"sequence":17,` gives 17 and no digits gives 0.
long long number_after(std::string_view text, std::string_view key) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return -1;
    return std::strtoll(std::string(text.substr(at + key.size(), 20)).c_str(), nullptr, 10);
}

constexpr std::size_t kKeep = 4096;  // bytes of a message kept for inspection; the rest is skipped

// Per-socket state: the handshake text until the upgrade, then an incremental frame parser, then
// counters that burst resets.
struct Conn {
    int fd = -1;
    bool upgraded = false;
    bool ended = false;
    int close_code = 0;
    std::string handshake;
    // Frame parsing.
    unsigned char head[14];
    std::size_t head_len = 0;
    // Payload bytes of the current frame still to be consumed.
    std::uint64_t need = 0;
    bool fin = true;
    // Opcode of the message's first frame; continuation frames (opcode 0) keep it and append to
    // msg.
    unsigned opcode = 0;
    bool in_payload = false;
    std::string msg;
    // What arrived.
    int snapshots = 0;
    std::size_t envelopes = 0;
    std::uint64_t hash = 0;
    // Starting at -1 lets a first sequence of 0 or more count as in order; an equal or lower
    // sequence counts as out of order.
    long long last_sequence = -1;
    std::size_t out_of_order = 0;
    std::size_t sent = 0;
    std::size_t answered = 0;  // acknowledgements and error replies
    std::size_t errors = 0;
};

struct Client {
    int ep = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    std::unordered_map<std::string, std::size_t> seen_count;  // fan-out: how many sockets have an event id
    std::string watched;                                       // fan-out: the event id being timed
    std::size_t watched_count = 0;
    Clock::time_point watched_first, watched_last;
    // Ids of every acknowledged envelope in arrival order, over all sockets; acked_hash is their
    // xor-combined hash for comparison with each Conn's hash.
    std::vector<std::string> acked;
    std::uint64_t acked_hash = 0;
    // One 1 MiB receive buffer serves every socket, since reads happen one at a time on this
    // thread.
    std::vector<char> buffer = std::vector<char>(1 << 20);
    // Set by pump when the standard-input entry fires.
    bool stdin_ready = false;

    // Classifies a message by its exact leading key, so a reply whose first key differs is not
    // counted.
    void on_message(Conn& c, std::string_view m) {
        if (m.starts_with("{\"event\"")) {
            ++c.envelopes;
            const std::string_view id = quoted_after(m, "\"id\":\"");
            c.hash ^= id_hash(id);
            const long long seq = number_after(m, "\"sequence\":");
            // A missing sequence parses as -1, which is never above last_sequence, so it counts as
            // out of order. Sequences 5, 6, 6 count the third.
            if (seq <= c.last_sequence) ++c.out_of_order;
            c.last_sequence = seq;
            // Records the first and the latest arrival of the watched id across all sockets;
            // fanout subtracts the two.
            if (!watched.empty() && id == watched) {
                const auto now = Clock::now();
                if (watched_count++ == 0) watched_first = now;
                watched_last = now;
            }
        } else if (m.starts_with("{\"snapshot\"")) {
            ++c.snapshots;
        } else if (m.starts_with("{\"action\"")) {
            // Every acknowledgement counts as an answer, but only one that carries an eventId
            // joins the acknowledged set.
            ++c.answered;
            const std::string_view id = quoted_after(m, "\"eventId\":\"");
            if (!id.empty()) {
                acked.emplace_back(id);
                acked_hash ^= id_hash(id);
            }
        } else if (m.starts_with("{\"error\"")) {
            ++c.answered;
            ++c.errors;
        }
    }

    // Loops over partial sends. On EAGAIN or EINTR it keeps reading for up to 10 s; after that, or
    // on any other error, it ends the socket. The pump can itself end this socket, which the loop
    // condition checks.
    void send_frame(Conn& c, unsigned opcode, std::string_view payload) {
        const std::string f = masked_frame(opcode, payload);
        std::size_t off = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (off < f.size() && !c.ended) {
            const ssize_t n = ::send(c.fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && Clock::now() < deadline) {
                pump(1);  // the server waits for us to read before it reads on
            } else {
                end(c);
            }
        }
    }

    // Non-final fragments wait for their final frame. A ping (9) is answered with a pong (10)
    // echoing its payload. A close (8) takes its code from two big-endian bytes, so 0x03 0xE8
    // gives 1000, or 1005 when the payload is shorter. Text (1) is dispatched, and other opcodes
    // are dropped.
    void frame_done(Conn& c) {
        if (!c.fin) return;
        if (c.opcode == 9) {
            send_frame(c, 10, c.msg);
        } else if (c.opcode == 8) {
            c.close_code = c.msg.size() >= 2 ? (static_cast<unsigned char>(c.msg[0]) << 8) |
                                                   static_cast<unsigned char>(c.msg[1])
                                             : 1005;
            end(c);
        } else if (c.opcode == 1) {
            on_message(c, c.msg);
        }
    }

    // Parses frames across arbitrary chunk boundaries. A length byte of 126 means a 4-byte header
    // and 127 means a 10-byte header; the header 0x81 0x7E 0x01 0x00 announces a 256-byte payload.
    void feed(Conn& c, const char* data, std::size_t n) {
        std::size_t pos = 0;
        while (pos < n && !c.ended) {
            if (c.in_payload) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.need, n - pos));
                // Only the first kKeep bytes are stored; the rest are consumed and discarded, and
                // the prefix tests in on_message still see the message's start.
                if (c.msg.size() < kKeep) c.msg.append(data + pos, std::min(take, kKeep - c.msg.size()));
                pos += take;
                c.need -= take;
                if (c.need == 0) {
                    c.in_payload = false;
                    frame_done(c);
                }
                continue;
            }
            c.head[c.head_len++] = static_cast<unsigned char>(data[pos++]);
            if (c.head_len < 2) continue;
            const unsigned len7 = c.head[1] & 0x7f;
            const std::size_t size = len7 < 126 ? 2 : (len7 == 126 ? 4 : 10);
            if (c.head_len < size) continue;
            std::uint64_t length = len7;
            if (len7 == 126) length = (std::uint64_t{c.head[2]} << 8) | c.head[3];
            if (len7 == 127) {
                length = 0;
                for (int i = 2; i < 10; ++i) length = (length << 8) | c.head[i];
            }
            const unsigned op = c.head[0] & 0x0f;
            c.fin = (c.head[0] & 0x80) != 0;
            c.head_len = 0;
            // A frame with a new opcode starts a new message; a continuation keeps the accumulated
            // text.
            if (op != 0) {
                c.opcode = op;
                c.msg.clear();
            }
            c.need = length;
            c.in_payload = length > 0;
            // A frame with no payload completes at once, because no payload bytes will arrive to
            // trigger it.
            if (length == 0) frame_done(c);
        }
    }

    // Idempotent. The descriptor is removed from epoll before it is closed.
    void end(Conn& c) {
        if (c.ended) return;
        c.ended = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
    }

    // Reads until the socket would block. Before the upgrade it gathers response text up to the
    // blank line and ends the socket on any status other than 101. Bytes after the head are
    // already frames and go straight to the parser.
    void read_ready(Conn& c) {
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                if (c.upgraded) {
                    feed(c, buffer.data(), static_cast<std::size_t>(n));
                } else {
                    c.handshake.append(buffer.data(), static_cast<std::size_t>(n));
                    const std::size_t end_of_head = c.handshake.find("\r\n\r\n");
                    if (end_of_head == std::string::npos) continue;
                    if (!c.handshake.starts_with("HTTP/1.1 101")) {
                        end(c);
                        return;
                    }
                    c.upgraded = true;
                    const std::string rest = c.handshake.substr(end_of_head + 4);
                    c.handshake.clear();
                    feed(c, rest.data(), rest.size());
                }
                if (c.ended) return;
                // A read shorter than the buffer means nothing more is waiting now; the
                // registration is level-triggered, so leftover data fires again.
                if (static_cast<std::size_t>(n) < buffer.size()) return;
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            } else {
                end(c);
                return;
            }
        }
    }

    // Waits up to timeout_ms for at most 256 ready descriptors; a timeout of 0 only polls. A null
    // data pointer marks standard input.
    void pump(int timeout_ms) {
        epoll_event events[256];
        const int n = ::epoll_wait(ep, events, 256, timeout_ms);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                stdin_ready = true;
                continue;
            }
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            if (!c.ended) read_ready(c);
        }
    }

    // Pumps in 20 ms steps until done() holds; returns false once limit_seconds has passed. The
    // time is checked before each pump, so a wait can overrun by about one step.
    template <class Done>
    bool until(Done done, double limit_seconds) {
        const auto start = Clock::now();
        while (!done()) {
            if (seconds_since(start) > limit_seconds) return false;
            pump(20);
        }
        return true;
    }
};

int open_socket(int port, std::size_t index, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    const std::uint32_t source = (127u << 24) | ((static_cast<std::uint32_t>(getpid()) % 250 + 1) << 16) |
                                 (static_cast<std::uint32_t>(index / 200 % 250) << 8) |
                                 static_cast<std::uint32_t>(index % 200 + 1);
    local.sin_addr.s_addr = htonl(source);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string upgrade_request(int port, const std::string& token, const std::string& origin) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string key;
    // 21 random base64 characters plus "Q==" make a 24-character key, the length of a
    // base64-encoded 16-byte value. 'Q' leaves the padding bits zero.
    for (int i = 0; i < 21; ++i) key.push_back(b64[rng()() & 63]);
    key += "Q==";
    // The member token travels as a subprotocol value between two fixed protocol names.
    return "GET /socket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin +
           "\r\nSec-WebSocket-Protocol: brindlemoor, " + token + ", brindlemoor-permissions-v2\r\n\r\n";
}

// Writes the new event id into `event_id` for the caller and draws a separate uuid for requestId.
std::string join_envelope(const std::string& room, std::string& event_id) {
    event_id = uuid4();
    return "{\"type\":\"envelope\",\"id\":\"" + event_id + "\",\"roomId\":\"" + room +
           "\",\"kind\":\"join\",\"data\":\"" + std::string(200, 'Q') + "\",\"requestId\":\"" + uuid4() + "\"}";
}

// Rounded index p × (n − 1). With 100 values, p = 0.99 gives 98.51, so index 98, and p = 0.5 gives
// index 50. The vector is taken by value so the sort leaves the caller's copy alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

struct Options {
    int port = 0;
    std::string room;
    std::string origin = "brindlemoor://app";
    std::size_t envelopes = 2;
    std::size_t in_flight = 100;
    std::size_t fanout_count = 100;
    double timeout = 120;
};

void burst(Client& cl, const Options& o) {
    auto& conns = cl.conns;
    for (auto& c : conns) c->envelopes = 0, c->hash = 0, c->out_of_order = 0, c->last_sequence = -1,
                          c->sent = 0, c->answered = 0, c->errors = 0;
    cl.acked.clear();
    cl.acked_hash = 0;
    // Round-robin order: each socket sends its e-th envelope before any sends its (e+1)-th. Three
    // sockets and two envelopes give 0, 1, 2, 0, 1, 2.
    std::vector<std::size_t> plan;
    for (std::size_t e = 0; e < o.envelopes; ++e)
        for (std::size_t i = 0; i < conns.size(); ++i) plan.push_back(i);
    // A socket cut by the server answers nothing more: what it had in flight no longer counts.
    auto outstanding = [&] {
        std::size_t n = 0;
        for (auto& c : conns)
            if (!c->ended && c->sent > c->answered) n += c->sent - c->answered;
        return n;
    };
    const auto start = Clock::now();
    std::size_t next = 0;
    std::size_t sent = 0;
    Clock::time_point last_answer = start;
    std::size_t answered_seen = 0;
    while (seconds_since(start) < o.timeout) {
        while (next < plan.size() && outstanding() < o.in_flight) {
            Conn& c = *conns[plan[next++]];
            // A planned send for a socket that has ended is dropped and not counted as sent.
            if (c.ended) continue;
            std::string id;
            const std::string text = join_envelope(o.room, id);
            ++c.sent;
            ++sent;
            cl.send_frame(c, 1, text);
        }
        // The phase ends once everything planned has been sent and nothing is outstanding.
        if (next >= plan.size() && outstanding() == 0) break;
        cl.pump(20);
        std::size_t answered = 0;
        for (auto& c : conns) answered += c->answered;
        // The time is taken at the last change in the answer count, so idle pumping after the
        // final answer is not counted.
        if (answered != answered_seen) answered_seen = answered, last_answer = Clock::now();
    }
    const double elapsed = std::chrono::duration<double>(last_answer - start).count();
    std::size_t errors = 0;
    for (auto& c : conns) errors += c->errors;
    // Deliveries still on their way: until every open socket has them all, or nothing moved for 5 s.
    auto received = [&] {
        std::size_t n = 0;
        for (auto& c : conns) n += c->envelopes;
        return n;
    };
    auto all_in = [&] {
        for (auto& c : conns)
            if (!c->ended && c->envelopes < cl.acked.size()) return false;
        return true;
    };
    // Each round waits up to 5 s for any new delivery. The loop stops when every open socket has
    // every acknowledged envelope, or when a round brought nothing.
    for (;;) {
        const std::size_t before = received();
        if (cl.until([&] { return all_in() || received() != before; }, 5.0) && all_in()) break;
        if (received() == before) break;
    }
    std::size_t complete = 0, cut = 0, delivered = 0;
    for (auto& c : conns) {
        delivered += c->envelopes;
        if (c->ended) ++cut;
        // A socket is complete when its count, hash and order all match the acknowledged set; a
        // cut socket also counts if it matches.
        if (c->envelopes == cl.acked.size() && c->hash == cl.acked_hash && c->out_of_order == 0) ++complete;
    }
    std::printf("{\"phase\":\"burst\",\"sent\":%zu,\"acked\":%zu,\"errors\":%zu,\"seconds\":%.4f,"
                "\"envelopesPerSecond\":%.1f,\"delivered\":%zu,\"sockets\":%zu,\"cut\":%zu,\"complete\":%zu}\n",
                sent, cl.acked.size(), errors, elapsed, elapsed > 0 ? static_cast<double>(cl.acked.size()) / elapsed : 0.0,
                delivered, conns.size(), cut, complete);
    std::fflush(stdout);
}

// `open` is counted once at the start; a socket that ends later leaves the wait short, so it runs
// to its 30 s limit and the envelope counts as missed.
void fanout(Client& cl, const Options& o) {
    Conn& sender = *cl.conns.front();
    std::size_t open = 0;
    for (auto& c : cl.conns) open += c->ended ? 0 : 1;
    std::vector<double> spread, total;
    std::size_t missed = 0;
    for (std::size_t k = 0; k < o.fanout_count && !sender.ended; ++k) {
        std::string id;
        const std::string text = join_envelope(o.room, id);
        cl.watched = id;
        // Resetting the count and watching a new id means a late copy of an earlier envelope is
        // not counted.
        cl.watched_count = 0;
        const auto sent = Clock::now();
        cl.send_frame(sender, 1, text);
        if (!cl.until([&] { return cl.watched_count >= open; }, 30)) {
            ++missed;
            continue;
        }
        // Spread is the time from first to last receipt and total is the time from send to last
        // receipt, both in milliseconds.
        spread.push_back(std::chrono::duration<double, std::milli>(cl.watched_last - cl.watched_first).count());
        total.push_back(std::chrono::duration<double, std::milli>(cl.watched_last - sent).count());
    }
    cl.watched.clear();
    std::printf("{\"phase\":\"fanout\",\"envelopes\":%zu,\"receivers\":%zu,\"missed\":%zu,"
                "\"firstToLastP50Ms\":%.3f,\"firstToLastP99Ms\":%.3f,\"sendToLastP50Ms\":%.3f,"
                "\"sendToLastP99Ms\":%.3f}\n",
                spread.size(), open, missed, percentile(spread, 0.5), percentile(spread, 0.99), percentile(total, 0.5),
                percentile(total, 0.99));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are read as key–value pairs; a final argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port") o.port = std::atoi(value);
        else if (key == "--room") o.room = value;
        else if (key == "--origin") o.origin = value;
        else if (key == "--envelopes") o.envelopes = std::strtoul(value, nullptr, 10);
        else if (key == "--in-flight") o.in_flight = std::strtoul(value, nullptr, 10);
        else if (key == "--fanout-count") o.fanout_count = std::strtoul(value, nullptr, 10);
        else if (key == "--timeout") o.timeout = std::atof(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (o.port == 0 || o.room.empty()) {
        std::fprintf(stderr, "usage: socket_client --port P --room ROOM [options] < tokens\n");
        return 2;
    }
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        // Raises the soft descriptor limit to the hard one so that many sockets fit; failures are
        // ignored.
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Read raw, not through a buffered stream: what follows the tokens is read from the descriptor later.
    std::vector<std::string> tokens;
    std::string pending;
    // Reads token lines until an empty line or the end of input. Bytes after the empty line stay
    // in `pending` as the first commands.
    for (;;) {
        const std::size_t at = pending.find('\n');
        if (at == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (line.empty()) break;
        tokens.push_back(std::move(line));
    }

    Client cl;
    cl.ep = ::epoll_create1(0);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto c = std::make_unique<Conn>();
        c->fd = open_socket(o.port, i, upgrade_request(o.port, tokens[i], o.origin));
        // A socket that failed to open is kept as ended, so it still appears in the counts and is
        // reported as cut.
        if (c->fd < 0) {
            c->ended = true;
        } else {
            ::fcntl(c->fd, F_SETFL, ::fcntl(c->fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The Conn's address is the epoll key; unique_ptr keeps it stable while the vector
            // grows.
            ev.data.ptr = c.get();
            ::epoll_ctl(cl.ep, EPOLL_CTL_ADD, c->fd, &ev);
        }
        cl.conns.push_back(std::move(c));
        // Sockets that are already open go on reading while the others connect.
        cl.pump(0);  // the sockets already open keep reading while the others connect
    }
    // The result of the wait is not checked: sockets that have no snapshot after the timeout still
    // count as connected.
    cl.until(
        [&] {
            for (auto& c : cl.conns)
                if (!c->ended && c->snapshots == 0) return false;
            return true;
        },
        o.timeout);
    std::size_t cut = 0;
    for (auto& c : cl.conns) cut += c->ended ? 1 : 0;
    std::printf("connected %zu %zu %.2f\n", cl.conns.size() - cut, cut, seconds_since(start));
    std::fflush(stdout);
    // Between phases the sockets keep being read (pings, snapshots of newcomers) while the next command waits.
    epoll_event in{};
    in.events = EPOLLIN;
    // The null pointer is how pump recognises standard input.
    in.data.ptr = nullptr;
    ::epoll_ctl(cl.ep, EPOLL_CTL_ADD, 0, &in);
    bool done = false;
    bool first = true;
    // The first pass runs commands already in `pending` without reading. Later passes pump for 200
    // ms and read standard input only when it is ready. Each read may carry several lines, and
    // unknown lines are ignored.
    while (!done) {
        if (!first) {
            cl.stdin_ready = false;
            cl.pump(200);
            if (!cl.stdin_ready) continue;
            char chunk[256];
            const ssize_t n = ::read(0, chunk, sizeof chunk);
            // End of input or a read error ends the loop as quit does.
            if (n <= 0) break;
            pending.append(chunk, static_cast<std::size_t>(n));
        }
        first = false;
        for (std::size_t at; !done && (at = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            if (line == "burst") burst(cl, o);
            else if (line == "fanout") fanout(cl, o);
            else if (line == "quit") done = true;
        }
    }
    // Closes every socket; end() skips those already ended.
    for (auto& c : cl.conns) cl.end(*c);
    return 0;
}

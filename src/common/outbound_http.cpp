/*
 * Runs HTTP requests through libcurl's easy interface, one handle per request, on the calling
 * thread or on a lazily started worker pool. perform checks the method and headers, sets curl's
 * options and shares a Transfer among the callbacks: the header side delivers the final head to
 * the sink once, and the write side forwards body chunks. A sink failure or exception is stored in
 * the Transfer and returned in place of curl's own error. Each transfer of a client polls the
 * pool's aborting flag, which abort_requests raises before draining the queue and joining the
 * workers.
 */
#include "common/outbound_http.hpp"

#include "common/encoding.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

namespace bm {

namespace {

CURLcode global_init_result() {
    // Once per process; libcurl's global set-up must not race with other first users.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// Only curl's fixed description of the code: its error buffer may quote the URL, credentials included.
Failure curl_failure(CURLcode code) { return Failure(curl_easy_strerror(code)); }

// Accepts exactly the characters HTTP allows in a token, which both method names and header field
// names must consist of.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

// An empty name is refused, so an entry like ": x" never reaches curl.
bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_char(c)) return false;
    return true;
}

// Refuses CR, LF and NUL, which would end the header line early or start another header line.
bool is_header_value(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Strips spaces and tabs from the left, and also CR and LF from the right, since curl passes each
// header line with its line ending.
std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Nineteen digits at most keeps the value below 2^64 (9999999999999999999 fits); a sign, a space
// or an empty text gives no length.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Owns one easy handle, which is null when curl_easy_init fails; perform checks this before use.
struct CurlEasy {
    CURL* handle = curl_easy_init();
    ~CurlEasy() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    // curl_slist_append returns null on failure and leaves the old list intact, so the destructor
    // still frees every line appended so far.
    bool append(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
    }
};

// State of one transfer, shared by the header and write callbacks.
struct Transfer {
    // Points at the caller's sink, which outlives the transfer because perform returns only after
    // curl_easy_perform.
    const OutboundSink* sink = nullptr;
    const std::atomic<bool>* abort = nullptr;  // set: end the transfer at the next progress check
    // A HEAD reply may announce a Content-Length without sending a body, so its length is not
    // passed on.
    bool head_request = false;

    // The header block being read; reset at each status line so interim (1xx) heads are skipped.
    int block_status = 0;
    std::optional<std::uint64_t> block_length;
    bool block_chunked = false;

    // Set before the sink's on_head runs, so on_head is called at most once and later header lines
    // count as trailers.
    bool head_delivered = false;
    OutboundResponse response;
    std::optional<Failure> failure;  // a sink's refusal, which becomes the result

    // Exceptions from the sink are caught here because this mostly runs inside libcurl's
    // callbacks, and unwinding through its C frames is not allowed.
    bool deliver_head(OutboundResponse head) {
        head_delivered = true;
        response = std::move(head);
        try {
            Status st = sink->on_head ? sink->on_head(response) : success();
            if (!st.ok()) failure = std::move(st).error();
        } catch (const std::exception&) {
            failure = Failure("Response handling failed");
        }
        return !failure.has_value();
    }

    // One header line (status line, field or the empty line that ends a block). Returns false to stop.
    bool on_header_line(std::string_view line) {
        if (head_delivered) return true;  // trailers after the body
        // A status line starts a new header block. For example, "HTTP/1.1 404 Not Found" has its
        // first space at 8 and digits 9 to 11 give 404, and "HTTP/2 200" gives 200 the same way. A
        // non-digit in those three places leaves the status at 0.
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            block_status = 0;
            block_length.reset();
            block_chunked = false;
            std::size_t sp = line.find(' ');
            if (sp != std::string_view::npos && line.size() >= sp + 4) {
                int status = 0;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    char c = line[i];
                    if (c < '0' || c > '9') { status = 0; break; }
                    status = status * 10 + (c - '0');
                }
                block_status = status;
            }
            return true;
        }
        std::string_view bare = trim_ows(line);
        if (bare.empty()) {
            if (block_status >= 100 && block_status < 200) return true;  // interim head: the real one follows
            OutboundResponse head;
            head.status = block_status;
            // Bodyless and transfer-coded responses get no content_length, so a caller never waits
            // for bytes that will not arrive or that are framed differently.
            bool bodyless = head_request || block_status == 204 || block_status == 304;
            if (!bodyless && !block_chunked) head.content_length = block_length;
            return deliver_head(std::move(head));
        }
        std::size_t colon = bare.find(':');
        // Lines without a colon are ignored rather than treated as an error.
        if (colon == std::string_view::npos) return true;
        std::string_view name = bare.substr(0, colon);
        std::string_view value = trim_ows(bare.substr(colon + 1));
        if (iequals(name, "content-length")) {
            block_length = parse_length(value);
        } else if (iequals(name, "transfer-encoding")) {
            block_chunked = true;  // any transfer coding frames the body itself
        }
        return true;
    }
};

// Returning a count other than n makes curl abort the transfer with a write error; perform then
// reports the stored failure instead.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    return t->on_header_line(std::string_view(data, n)) ? n : 0;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // After a sink failure, returning 0 keeps the transfer stopped even if curl calls again.
    if (t->failure) return 0;
    // Body bytes that arrive before any header block ended still get a head first, with whatever
    // status was read.
    if (!t->head_delivered) {
        OutboundResponse head;
        head.status = t->block_status;
        if (!t->deliver_head(std::move(head))) return 0;
    }
    // An empty chunk returns 0, which equals n, so curl takes it as fully handled rather than as
    // an error.
    if (n == 0) return 0;
    try {
        Status st = t->sink->on_chunk ? t->sink->on_chunk(std::string_view(data, n)) : success();
        if (!st.ok()) {
            t->failure = std::move(st).error();
            return 0;
        }
    } catch (const std::exception&) {
        t->failure = Failure("Response handling failed");
        return 0;
    }
    return n;
}

// Called by curl at least about once a second, also while nothing arrives; non-zero ends the transfer.
int progress_callback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<const Transfer*>(user);
    // abort points at the pool's aborting flag, so abort_requests reaches every transfer of this
    // client, blocking perform calls included.
    return t->abort->load() ? 1 : 0;
}

}  // namespace

// Examples: 404 gives "HTTP status client error (404 Not Found)", 418 gives "HTTP status client
// error (418)" and 302 gives "HTTP status error (302 Found)".
Failure http_status_failure(int status) {
    const char* reason = "";
    switch (status) {
        case 300: reason = " Multiple Choices"; break;
        case 301: reason = " Moved Permanently"; break;
        case 302: reason = " Found"; break;
        case 303: reason = " See Other"; break;
        case 304: reason = " Not Modified"; break;
        case 307: reason = " Temporary Redirect"; break;
        case 308: reason = " Permanent Redirect"; break;
        case 400: reason = " Bad Request"; break;
        case 401: reason = " Unauthorized"; break;
        case 403: reason = " Forbidden"; break;
        case 404: reason = " Not Found"; break;
        case 405: reason = " Method Not Allowed"; break;
        case 408: reason = " Request Timeout"; break;
        case 410: reason = " Gone"; break;
        case 429: reason = " Too Many Requests"; break;
        case 500: reason = " Internal Server Error"; break;
        case 502: reason = " Bad Gateway"; break;
        case 503: reason = " Service Unavailable"; break;
        case 504: reason = " Gateway Timeout"; break;
        default: break;
    }
    const char* kind = status >= 400 && status < 500   ? "HTTP status client error ("
                       : status >= 500 && status < 600 ? "HTTP status server error ("
                                                       : "HTTP status error (";
    return Failure(kind + std::to_string(status) + reason + ")");
}

struct OutboundHttp::Pool {
    struct Job {
        OutboundRequest request;
        OutboundSink sink;
        std::function<void(Result<OutboundResponse>)> done;
    };

    // A requested size of 0 still gets one thread, so queued jobs always have a worker.
    explicit Pool(std::size_t threads) : thread_count(threads == 0 ? 1 : threads) {}

    std::size_t thread_count;
    std::mutex abort_mutex;           // one abort_requests at a time
    // Raised only during abort_requests. It is read by every transfer's progress callback and by
    // perform_async, which refuses new jobs while it is set.
    std::atomic<bool> aborting{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> queue;
    // Tells workers to exit at their next wake, leaving any still-queued jobs unrun.
    bool stopping = false;
    std::vector<std::thread> threads;
};

OutboundHttp::OutboundHttp(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

// Workers check stopping before taking a job, so queued jobs are dropped without done, while a
// running one finishes its request first.
OutboundHttp::~OutboundHttp() {
    {
        std::lock_guard lock(pool_->mutex);
        pool_->stopping = true;
    }
    pool_->wake.notify_all();
    for (auto& t : pool_->threads) t.join();
}

Result<OutboundResponse> OutboundHttp::perform(const OutboundRequest& request, const OutboundSink& sink) {
    // The first init result is cached, so after a failed global set-up every call fails with that
    // same code.
    if (CURLcode init = global_init_result(); init != CURLE_OK) return curl_failure(init);
    if (!is_token(request.method)) return Failure("Invalid request method");

    CurlEasy easy;
    if (!easy.handle) return curl_failure(CURLE_FAILED_INIT);
    CURL* c = easy.handle;

    // Headers: the caller's, then blank entries that stop curl adding its own defaults.
    CurlList headers;
    bool has_accept = false, has_expect = false, has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value)) return Failure("Invalid request header");
        has_accept = has_accept || iequals(name, "accept");
        has_expect = has_expect || iequals(name, "expect");
        has_content_type = has_content_type || iequals(name, "content-type");
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) return curl_failure(CURLE_OUT_OF_MEMORY);
    }
    // Without these, curl may add "Expect: 100-continue" to a larger POST and wait for the server,
    // and may label a POST body application/x-www-form-urlencoded.
    if (!has_accept && !headers.append("Accept:")) return curl_failure(CURLE_OUT_OF_MEMORY);
    if (!has_expect && !headers.append("Expect:")) return curl_failure(CURLE_OUT_OF_MEMORY);
    if (!has_content_type && !headers.append("Content-Type:")) return curl_failure(CURLE_OUT_OF_MEMORY);

    Transfer transfer;
    transfer.sink = &sink;
    transfer.abort = &pool_->aborting;
    transfer.head_request = request.method == "HEAD";

    // curl reads a time-out of 0 as none, so a zero or negative time-out becomes 1 ms and the
    // request fails at once instead of running unbounded.
    long timeout_ms = request.timeout.count() <= 0 ? 1L : static_cast<long>(request.timeout.count());

    CURLcode code = CURLE_OK;
    // The first failing option is kept and later ones are skipped, so the check before
    // curl_easy_perform reports that option's code.
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) code = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, timeout_ms);
    set(CURLOPT_PROXY, "");  // an environment proxy must not see or redirect our requests
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // These replace curl's built-in trust locations only when set and non-empty; an empty variable
    // changes nothing.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) set(CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) set(CURLOPT_CAPATH, dir);
    set(CURLOPT_HTTPHEADER, headers.list);
    set(CURLOPT_HEADERFUNCTION, &header_callback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &write_callback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_XFERINFOFUNCTION, &progress_callback);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);

    // HEAD sets NOBODY. POST always counts as sending a body, even an empty one. DELETE without a
    // body goes out as a custom method with no body, and GET with a body becomes a custom GET
    // carrying that body.
    const std::string& method = request.method;
    bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (method == "POST" && sends_body) {
        set(CURLOPT_POST, 1L);
    } else if (method != "GET" || sends_body) {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POSTFIELDS does not copy, so curl reads request.body in place during curl_easy_perform; the
    // explicit size lets bodies containing NUL bytes go out whole.
    if (sends_body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(CURLOPT_POSTFIELDS, request.body.data());
    }
    if (code != CURLE_OK) return curl_failure(code);

    code = curl_easy_perform(c);
    // The sink's own failure is checked first, because curl reports only a generic write error for
    // a transfer that a callback stopped.
    if (transfer.failure) return std::move(*transfer.failure);
    if (code != CURLE_OK) return curl_failure(code);

    // This makes on_head run exactly once per successful request, taking the status from curl when
    // no header block ended.
    if (!transfer.head_delivered) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        OutboundResponse head;
        head.status = static_cast<int>(status);
        if (!transfer.deliver_head(std::move(head))) return std::move(*transfer.failure);
    }
    return transfer.response;
}

void OutboundHttp::perform_async(OutboundRequest request, OutboundSink sink,
                                 std::function<void(Result<OutboundResponse>)> done) {
    Pool& pool = *pool_;
    {
        std::unique_lock lock(pool.mutex);
        // done runs on the caller's thread here, after unlocking, so it may call back into this
        // client without deadlocking on the pool mutex.
        if (pool.aborting) {
            lock.unlock();
            if (done) done(curl_failure(CURLE_ABORTED_BY_CALLBACK));
            return;
        }
        // Workers start with the first asynchronous request, and start again after abort_requests
        // has taken the previous ones.
        if (pool.threads.empty()) {
            pool.threads.reserve(pool.thread_count);
            for (std::size_t i = 0; i < pool.thread_count; ++i)
                pool.threads.emplace_back([this, &pool] {
                    while (true) {
                        Pool::Job job;
                        {
                            std::unique_lock wait_lock(pool.mutex);
                            pool.wake.wait(wait_lock, [&pool] { return pool.stopping || !pool.queue.empty(); });
                            // stopping is checked before the queue, so once it is set a worker
                            // exits without taking any remaining job.
                            if (pool.stopping) return;
                            job = std::move(pool.queue.front());
                            pool.queue.pop_front();
                        }
                        // The sink and done both run on this worker thread, outside the pool
                        // mutex.
                        Result<OutboundResponse> result = perform(job.request, job.sink);
                        if (job.done) job.done(std::move(result));
                    }
                });
        }
        pool.queue.push_back(Pool::Job{std::move(request), std::move(sink), std::move(done)});
    }
    pool.wake.notify_one();
}

void OutboundHttp::abort_requests() {
    Pool& pool = *pool_;
    // abort_mutex keeps a second concurrent abort from clearing the flags while the first is still
    // joining threads.
    std::lock_guard serial(pool.abort_mutex);
    std::deque<Pool::Job> queued;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(pool.mutex);
        pool.aborting = true;
        pool.stopping = true;
        // Queue and threads are swapped out under the lock and handled outside it, so done
        // callbacks and joins never hold the pool mutex.
        queued.swap(pool.queue);
        threads.swap(pool.threads);
    }
    pool.wake.notify_all();
    const Failure aborted = curl_failure(CURLE_ABORTED_BY_CALLBACK);
    for (auto& job : queued)
        if (job.done) job.done(aborted);
    // A running request ends at its next progress check and its `done` runs before the join returns.
    for (auto& t : threads) t.join();
    // Clearing both flags lets the client take requests again; the next perform_async starts a
    // fresh set of workers, since the vector is now empty.
    std::lock_guard lock(pool.mutex);
    pool.stopping = false;
    pool.aborting = false;
}

OutboundHttp& outbound_http() {
    // A function-local static is built on first use, once even under concurrent first calls, and
    // its destructor joins the workers at exit.
    static OutboundHttp client;
    return client;
}

}  // namespace bm

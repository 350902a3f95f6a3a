/*
 * Collects a response body up to a byte limit through an outbound sink. on_head accepts the status
 * (a required one, or any 2xx) and refuses a declared length over the limit. on_chunk appends each
 * chunk, refusing any chunk that would pass the limit. The async path shares the reader through a
 * shared_ptr, so the callbacks keep it alive until done runs.
 */
#include "update/limited_body.hpp"

namespace bm {

Status LimitedBody::on_head(const OutboundResponse& head) {
    // With a required status of 201, a 200 answer fails just like a 404.
    const bool accepted = status_ ? head.status == *status_ : head.status >= 200 && head.status <= 299;
    if (!accepted) return Failure(std::string(kDownloadFailed));
    if (head.content_length && *head.content_length > limit_) return Failure(std::string(kDownloadExceedsLimit));
    return success();
}

Status LimitedBody::on_chunk(std::string_view chunk) {
    // Compared without adding, so no sum can wrap around.
    if (chunk.size() > limit_ - body_.size()) return Failure(std::string(kDownloadExceedsLimit));
    body_.append(chunk);
    return success();
}

OutboundSink LimitedBody::sink() {
    return OutboundSink{
        [this](const OutboundResponse& head) { return on_head(head); },
        [this](std::string_view chunk) { return on_chunk(chunk); },
    };
}

Result<std::string> read_limited_body(OutboundHttp& client, const OutboundRequest& request, std::size_t limit) {
    LimitedBody reader(limit);
    Result<OutboundResponse> response = client.perform(request, reader.sink());
    // A transport failure, or a refusal from the sink, comes back here instead of the partial
    // body.
    if (!response.ok()) return std::move(response).error();
    return reader.take();
}

void read_limited_body_async(OutboundHttp& client, OutboundRequest request, std::size_t limit,
                             std::function<void(Result<std::string>)> done, std::optional<int> status) {
    auto reader = std::make_shared<LimitedBody>(limit, status);
    OutboundSink sink{
        [reader](const OutboundResponse& head) { return reader->on_head(head); },
        [reader](std::string_view chunk) { return reader->on_chunk(chunk); },
    };
    client.perform_async(std::move(request), std::move(sink),
                         [reader, done = std::move(done)](Result<OutboundResponse> response) {
                             if (!response.ok()) {
                                 done(std::move(response).error());
                                 return;
                             }
                             done(reader->take());
                         });
}

}  // namespace bm

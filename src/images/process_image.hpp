#pragma once
// Turns one uploaded image into the WebP bytes stored for a branding image or an expression. Synchronous and
// self-contained (no files, no shared state): the image routes run it as a blocking job.
#include <atomic>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace bm {

// `kind` is one of "icon", "banner", "emoji", "gif"; `declared_type` is the request's Content-Type text, or empty.
// The result is a still (lossless) or animated WebP, or the refusal sentence. Once `stop` (when given) is set, the
// job gives up at its next row or frame with "Image processing stopped": its waiter sets it when it stops waiting.
Result<std::string> process_image(std::string bytes, std::string_view kind, std::string_view declared_type,
                                  const std::atomic<bool>* stop = nullptr);

}  // namespace bm

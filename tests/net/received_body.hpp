#pragma once
// The body of a response as the client receives it: the bytes held, or the file the transport sends in pieces.
#include <string>

#include "net/http_types.hpp"

namespace bm::test {

inline std::string received_body(const HttpResponse& r) {
    if (!r.file) return r.body;
    std::string out(static_cast<std::size_t>(r.file->size()), '\0');
    if (!r.file->read(0, out.data(), out.size())) return "<file unreadable>";
    return out;
}

}  // namespace bm::test

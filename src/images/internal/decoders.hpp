/*
 * Declares the per-format functions that the dispatchers in process_image.cpp switch between: a
 * header probe for every format, plus still decoding, animation checks and frame delivery only
 * where that format has them.
 */
#pragma once
// The per-format decoders behind the entry points of pixels.hpp.
#include <string_view>

#include "images/internal/pixels.hpp"

namespace bm::images {

Result<Size> png_header(std::string_view bytes);
Result<Still> png_still(std::string_view bytes);
Result<bool> png_animated(std::string_view bytes);
Result<std::size_t> png_frames(std::string_view bytes, const FrameSink& take);

Result<Size> jpeg_header(std::string_view bytes);
Result<Still> jpeg_still(std::string_view bytes);

Result<Size> gif_header(std::string_view bytes);
// GIF has no still decoder, so decode_still takes the first frame this delivers.
Result<std::size_t> gif_frames(std::string_view bytes, const FrameSink& take);

Result<Size> webp_header(std::string_view bytes);
Result<Still> webp_still(std::string_view bytes);
Result<bool> webp_animated(std::string_view bytes);
Result<std::size_t> webp_frames(std::string_view bytes, const FrameSink& take);

}  // namespace bm::images

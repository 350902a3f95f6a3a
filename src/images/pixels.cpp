// Orientation and the two scalers. Both scalers are separable and work on premultiplied alpha, so transparent
// pixels do not bleed their (invisible) colour into their neighbours.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "images/internal/pixels.hpp"

namespace bm::images {

namespace {

thread_local const std::atomic<bool>* stop_flag = nullptr;

}  // namespace

StopScope::StopScope(const std::atomic<bool>* flag) : previous_(stop_flag) { stop_flag = flag; }
StopScope::~StopScope() { stop_flag = previous_; }
bool job_stopped() { return stop_flag != nullptr && stop_flag->load(std::memory_order_relaxed); }

namespace {

int scaled_side(int side, double ratio) {
    // std::round rounds halves away from zero.
    double v = std::round(static_cast<double>(side) * ratio);
    if (v < 1) return 1;
    if (v > 1e9) return 1000000000;
    return static_cast<int>(v);
}

// For each output sample, the first source sample and the normalised weights of the following ones.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

std::vector<Taps> area_taps(int src, int dst) {
    std::vector<Taps> taps(static_cast<std::size_t>(dst));
    const double scale = static_cast<double>(src) / dst;
    for (int o = 0; o < dst; ++o) {
        Taps& t = taps[static_cast<std::size_t>(o)];
        if (scale >= 1.0) {
            // Each output sample is the mean of the source samples its interval covers, partial ones by their share.
            const double lo = o * scale, hi = (o + 1) * scale;
            int k0 = static_cast<int>(std::floor(lo)), k1 = std::min(src, static_cast<int>(std::ceil(hi)));
            t.first = k0;
            for (int k = k0; k < k1; ++k) {
                double cover = std::min<double>(hi, k + 1) - std::max<double>(lo, k);
                t.weights.push_back(static_cast<float>(std::max(0.0, cover)));
            }
        } else {
            // Enlarging: blend the two nearest source samples by their distance from the output centre.
            double c = (o + 0.5) * scale - 0.5;
            c = std::clamp(c, 0.0, static_cast<double>(src - 1));
            int k0 = static_cast<int>(std::floor(c));
            double f = c - k0;
            t.first = k0;
            t.weights.push_back(static_cast<float>(1.0 - f));
            if (k0 + 1 < src) t.weights.push_back(static_cast<float>(f));
        }
    }
    return taps;
}

double lanczos3(double x) {
    x = std::fabs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<Taps> lanczos_taps(int src, int dst, int first_out, int count) {
    std::vector<Taps> taps(static_cast<std::size_t>(count));
    const double scale = static_cast<double>(src) / dst;
    const double stretch = std::max(1.0, scale);
    const double support = 3.0 * stretch;
    for (int i = 0; i < count; ++i) {
        const int o = first_out + i;
        const double centre = (o + 0.5) * scale;
        int lo = std::max(0, static_cast<int>(std::floor(centre - support)));
        int hi = std::min(src, static_cast<int>(std::ceil(centre + support)));
        Taps& t = taps[static_cast<std::size_t>(i)];
        t.first = lo;
        for (int k = lo; k < hi; ++k) t.weights.push_back(static_cast<float>(lanczos3((k + 0.5 - centre) / stretch)));
    }
    return taps;
}

void normalise(std::vector<Taps>& taps) {
    for (Taps& t : taps) {
        double sum = 0;
        for (float w : t.weights) sum += w;
        if (sum == 0) continue;
        for (float& w : t.weights) w = static_cast<float>(w / sum);
    }
}

// The source as the orientation turns it: logical pixel (x, y) lies at origin + x * step_x + y * step_y of the
// stored pixels (in pixels, steps possibly negative).
struct Oriented {
    int width = 0, height = 0;  // logical
    std::ptrdiff_t origin = 0, step_x = 1, step_y = 0;
};
Oriented orient(const RgbaView& image, int orientation) {
    const std::ptrdiff_t w = image.width, h = image.height;
    Oriented o{image.width, image.height, 0, 1, w};
    switch (orientation) {
        case 2: o = {image.width, image.height, w - 1, -1, w}; break;                  // mirrored left-right
        case 3: o = {image.width, image.height, (h - 1) * w + w - 1, -1, -w}; break;   // turned half way
        case 4: o = {image.width, image.height, (h - 1) * w, 1, -w}; break;            // mirrored top-bottom
        case 5: o = {image.height, image.width, 0, w, 1}; break;                       // transposed
        case 6: o = {image.height, image.width, (h - 1) * w, -w, 1}; break;            // a quarter clockwise
        case 7: o = {image.height, image.width, (h - 1) * w + w - 1, -w, -1}; break;   // transversed
        case 8: o = {image.height, image.width, w - 1, w, -1}; break;                  // a quarter anticlockwise
        default: break;
    }
    return o;
}

// Horizontal pass over every (logical) source row, premultiplying on the way, then the vertical pass; the taps
// already name only the output columns and rows that are wanted. A stopped job leaves the rest undone.
Rgba resample(const RgbaView& src, int orientation, std::vector<Taps> cols, std::vector<Taps> rows) {
    normalise(cols);
    normalise(rows);
    const Oriented view = orient(src, orientation);
    const int sw = view.width, sh = view.height;
    const int ow = static_cast<int>(cols.size()), oh = static_cast<int>(rows.size());
    std::vector<float> row(static_cast<std::size_t>(sw) * 4);
    std::vector<float> mid(static_cast<std::size_t>(ow) * sh * 4);
    for (int y = 0; y < sh; ++y) {
        if (job_stopped()) return Rgba{};
        const std::ptrdiff_t first = view.origin + y * view.step_y;
        for (int x = 0; x < sw; ++x) {
            const std::uint8_t* s = &src.pixels[static_cast<std::size_t>(first + x * view.step_x) * 4];
            const float a = s[3];
            const float k = a / 255.0f;
            row[x * 4 + 0] = s[0] * k;
            row[x * 4 + 1] = s[1] * k;
            row[x * 4 + 2] = s[2] * k;
            row[x * 4 + 3] = a;
        }
        float* m = &mid[static_cast<std::size_t>(y) * ow * 4];
        for (int o = 0; o < ow; ++o) {
            const Taps& t = cols[static_cast<std::size_t>(o)];
            float acc[4] = {0, 0, 0, 0};
            const float* p = &row[static_cast<std::size_t>(t.first) * 4];
            for (std::size_t i = 0; i < t.weights.size(); ++i, p += 4) {
                const float wt = t.weights[i];
                acc[0] += wt * p[0];
                acc[1] += wt * p[1];
                acc[2] += wt * p[2];
                acc[3] += wt * p[3];
            }
            std::memcpy(&m[o * 4], acc, sizeof acc);
        }
    }
    Rgba out{ow, oh, std::vector<std::uint8_t>(static_cast<std::size_t>(ow) * oh * 4)};
    std::vector<float> acc(static_cast<std::size_t>(ow) * 4);
    for (int o = 0; o < oh; ++o) {
        const Taps& t = rows[static_cast<std::size_t>(o)];
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (std::size_t i = 0; i < t.weights.size(); ++i) {
            const float wt = t.weights[i];
            const float* m = &mid[(static_cast<std::size_t>(t.first) + i) * ow * 4];
            for (int x = 0; x < ow * 4; ++x) acc[x] += wt * m[x];
        }
        std::uint8_t* d = &out.pixels[static_cast<std::size_t>(o) * ow * 4];
        for (int x = 0; x < ow; ++x) {
            const float a = std::clamp(acc[x * 4 + 3], 0.0f, 255.0f);
            for (int c = 0; c < 3; ++c) {
                float v = a > 0 ? acc[x * 4 + c] * 255.0f / a : 0.0f;
                d[x * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
            }
            d[x * 4 + 3] = static_cast<std::uint8_t>(std::lround(a));
        }
    }
    return out;
}

}  // namespace

Size fit_size(int w, int h, int box_w, int box_h) {
    const double r = std::min(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    return {scaled_side(w, r), scaled_side(h, r)};
}

FillPlan fill_plan(int w, int h, int box_w, int box_h) {
    const double r = std::max(static_cast<double>(box_w) / w, static_cast<double>(box_h) / h);
    FillPlan plan;
    plan.scaled = {scaled_side(w, r), scaled_side(h, r)};
    const std::int64_t iw = plan.scaled.width, ih = plan.scaled.height;
    if (static_cast<std::int64_t>(box_h) * iw < static_cast<std::int64_t>(box_w) * ih) {
        plan.x = 0;
        plan.y = static_cast<int>(std::max<std::int64_t>(0, (ih - box_h) / 2));
    } else {
        plan.x = static_cast<int>(std::max<std::int64_t>(0, (iw - box_w) / 2));
        plan.y = 0;
    }
    return plan;
}

Rgba copy_of(const RgbaView& image) {
    const std::uint8_t* p = image.pixels;
    return Rgba{image.width, image.height,
                std::vector<std::uint8_t>(p, p + static_cast<std::size_t>(image.width) * image.height * 4)};
}

Rgba scale_fit(const RgbaView& image, int box_w, int box_h, int orientation) {
    const Oriented view = orient(image, orientation);
    const Size s = fit_size(view.width, view.height, box_w, box_h);
    return resample(image, orientation, area_taps(view.width, s.width), area_taps(view.height, s.height));
}

Rgba scale_fill(const RgbaView& image, int box_w, int box_h, int orientation) {
    const Oriented view = orient(image, orientation);
    const FillPlan plan = fill_plan(view.width, view.height, box_w, box_h);
    // Only the kept window is computed. A scaled side shorter than the box (possible only through rounding) is
    // stretched by the taps of its last samples, so the result is always exactly the box.
    auto window = [](int src, int scaled, int start, int count) {
        std::vector<Taps> taps = lanczos_taps(src, scaled, std::min(start, std::max(0, scaled - 1)), count);
        for (int i = 0; i < count; ++i)
            if (start + i >= scaled) taps[static_cast<std::size_t>(i)] = taps[static_cast<std::size_t>(i > 0 ? i - 1 : 0)];
        return taps;
    };
    return resample(image, orientation, window(view.width, plan.scaled.width, plan.x, box_w),
                    window(view.height, plan.scaled.height, plan.y, box_h));
}

}  // namespace bm::images

// The default window icon: a picture-frame symbol (a sun over two mountain peaks standing on a
// bar, inside a square frame with curved corners) in greens on a dark grey rounded square. It is
// drawn once from shapes, with 4 x 4 supersampling for smooth edges, instead of being carried as
// 4,096 bytes of pixels.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "config/app_context.hpp"

namespace mirrowdale::config {

namespace {

struct Rgb {
    float r, g, b;
};

constexpr Rgb kBackground{0x1e, 0x1e, 0x1e};
constexpr Rgb kGreen{0x06, 0xdf, 0x91};
constexpr Rgb kDarkGreen{0x04, 0x9e, 0x67};
constexpr Rgb kDeepGreen{0x03, 0x6f, 0x49};

// Inside a rounded rectangle [x0,x1]x[y0,y1] with corner radius r.
bool in_rounded_rect(float x, float y, float x0, float y0, float x1, float y1, float r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    float cx = std::clamp(x, x0 + r, x1 - r);
    float cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_triangle(float x, float y, float ax, float ay, float bx, float by, float cx, float cy) {
    auto side = [](float px, float py, float qx, float qy, float rx, float ry) {
        return (px - rx) * (qy - ry) - (qx - rx) * (py - ry);
    };
    float d1 = side(x, y, ax, ay, bx, by), d2 = side(x, y, bx, by, cx, cy), d3 = side(x, y, cx, cy, ax, ay);
    bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
    return !(neg && pos);
}

// The colour of one sample point, or nothing outside the icon's square.
const Rgb* sample(float x, float y) {
    if (!in_rounded_rect(x, y, 0, 0, 32, 32, 7)) return nullptr;
    const bool frame_outer = in_rounded_rect(x, y, 5, 5, 27, 27, 4);
    const bool frame_inner = in_rounded_rect(x, y, 7, 7, 25, 25, 2.5f);
    if (frame_outer && !frame_inner) return &kGreen;
    if (frame_inner) {
        if ((x - 20) * (x - 20) + (y - 12.5f) * (y - 12.5f) <= 2.6f * 2.6f) return &kGreen;
        if (y >= 20.5f && y <= 22.5f && x >= 9 && x <= 23) return &kGreen;
        if (in_triangle(x, y, 9, 20.5f, 14, 13.5f, 19, 20.5f)) return &kDarkGreen;
        if (in_triangle(x, y, 15, 20.5f, 19.5f, 15.5f, 23, 20.5f)) return &kDeepGreen;
    }
    return &kBackground;
}

std::vector<std::uint8_t> draw_icon() {
    constexpr int kSize = 32, kSub = 4;
    std::vector<std::uint8_t> pixels(kSize * kSize * 4);
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            float r = 0, g = 0, b = 0;
            int hits = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx)
                    if (const Rgb* c = sample(px + (sx + 0.5f) / kSub, py + (sy + 0.5f) / kSub)) {
                        r += c->r;
                        g += c->g;
                        b += c->b;
                        ++hits;
                    }
            auto* out = &pixels[(py * kSize + px) * 4];
            if (hits == 0) continue;
            out[0] = static_cast<std::uint8_t>(std::lround(r / hits));
            out[1] = static_cast<std::uint8_t>(std::lround(g / hits));
            out[2] = static_cast<std::uint8_t>(std::lround(b / hits));
            out[3] = static_cast<std::uint8_t>(std::lround(255.0f * hits / (kSub * kSub)));
        }
    }
    return pixels;
}

}  // namespace

const std::vector<std::uint8_t>& default_window_icon() {
    static const std::vector<std::uint8_t> icon = draw_icon();
    return icon;
}

}  // namespace mirrowdale::config

#pragma once
// Builds an Ingenico signature point stream from strokes of absolute points
// (X below 2048, Y from 0 to 1023, consecutive points at most 255 apart).
#include <utility>
#include <vector>

namespace sigcap_test {

using Stroke = std::vector<std::pair<int, int>>;

inline void put_point(std::vector<unsigned char> &out, int x, int y) {
    out.push_back(static_cast<unsigned char>(0x20 + ((x & 0x1FF) >> 3)));
    out.push_back(static_cast<unsigned char>(0x20 + ((y & 0x1FF) >> 3)));
    out.push_back(static_cast<unsigned char>(0x20 + ((x & 7) << 3) + (y & 7)));
}

inline std::vector<unsigned char> sig_points(const std::vector<Stroke> &strokes) {
    std::vector<unsigned char> out;
    for (const Stroke &s : strokes) {
        int X = s[0].first, y = 1023 - s[0].second;
        out.push_back(static_cast<unsigned char>(0x60 | ((X & 0x600) >> 7) | ((y & 0x600) >> 9)));
        put_point(out, X, y);
        for (size_t i = 1; i < s.size(); i++)
            put_point(out, s[i].first - s[i - 1].first, -(s[i].second - s[i - 1].second));
    }
    return out;
}

// A signature-like drawing: a few loops and a long underline.
inline std::vector<Stroke> sample_signature() {
    std::vector<Stroke> strokes;
    Stroke loop;
    for (int i = 0; i <= 60; i++) {
        int x = 100 + i * 6, y = 300 + ((i % 12) < 6 ? (i % 12) * 20 : (12 - i % 12) * 20);
        loop.emplace_back(x, y);
    }
    strokes.push_back(loop);
    strokes.push_back({{120, 460}, {300, 470}, {500, 455}, {700, 480}, {760, 470}});
    strokes.push_back({{520, 250}, {540, 420}, {560, 250}, {600, 420}});
    strokes.push_back({{650, 300}});  // a dot: one point, no line
    return strokes;
}

}  // namespace sigcap_test

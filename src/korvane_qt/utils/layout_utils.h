#pragma once
// Plain value records for layout settings.

namespace korvane_qt {

struct Margins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    bool operator==(const Margins&) const = default;
};

struct IconSize {
    int width = 0;
    int height = 0;

    bool operator==(const IconSize&) const = default;
};

}  // namespace korvane_qt

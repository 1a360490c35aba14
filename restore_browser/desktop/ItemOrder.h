#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

// A stable merge sort that asks only "does a come strictly before b". It stays
// within the range whatever the answers are, because items' compares need not
// be a strict weak order (two equal times compare as "after" both ways):
// an element moves ahead of an earlier one only when the question says so.
template <class T, class Before>
void stableOrder(std::vector<T>& items, Before before)
{
    const size_t count = items.size();
    std::vector<T> buffer(count);
    for (size_t width = 1; width < count; width *= 2) {
        for (size_t left = 0; left < count; left += 2 * width) {
            const size_t middle = std::min(left + width, count);
            const size_t right = std::min(left + 2 * width, count);
            size_t a = left;
            size_t b = middle;
            size_t out = left;
            while (a < middle && b < right)
                buffer[out++] = before(items[b], items[a]) ? items[b++] : items[a++];
            while (a < middle)
                buffer[out++] = items[a++];
            while (b < right)
                buffer[out++] = items[b++];
        }
        std::swap(items, buffer);
    }
}

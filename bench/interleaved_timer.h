// SPDX-License-Identifier: MIT
// The benchmarks' one way of timing calls against each other: interleaved, so that
// a slow spell of the machine falls on every call alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Seconds per call of each of `calls`, interleaved: one warm-up call each, then
// rounds in which every call runs for a slice of a tenth of `minTime`, until each
// has run for `minTime` and at least three calls; the median of each one's calls.
// The order of the calls starts at `first` and moves on by one every round.
template <class Call>
std::vector<double> timeInterleaved(const std::vector<Call>& calls, double minTime, int first) {
    using Clock = std::chrono::steady_clock;
    const std::size_t n = calls.size();
    std::vector<std::vector<double>> samples(n);
    std::vector<double> total(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) calls[(i + first) % n]();
    const double slice = minTime / 10;
    for (std::size_t round = 0;; ++round) {
        bool done = true;
        for (std::size_t i = 0; i < n; ++i) {
            if (total[i] < minTime || samples[i].size() < 3) done = false;
        }
        if (done) break;
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t i = (j + first + round) % n;
            double spent = 0;
            do {
                const auto t0 = Clock::now();
                calls[i]();
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                samples[i].push_back(s);
                spent += s;
            } while (spent < slice);
            total[i] += spent;
        }
    }
    std::vector<double> medians;
    medians.reserve(n);
    for (auto& v : samples) medians.push_back(median(std::move(v)));
    return medians;
}

}  // namespace bench

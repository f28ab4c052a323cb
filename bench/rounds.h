#pragma once
// Rounds that alternate two sides of a benchmark, which side runs first
// changing from round to round, and the median of what they measured.
#include <algorithm>
#include <vector>

namespace bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The seconds of each side in each round; a side reports a negative value when
// its round failed, and that round counts for neither side.
struct Rounds {
    std::vector<double> ours, theirs;
    // ours / theirs of each round.
    std::vector<double> ratios() const {
        std::vector<double> r;
        for (size_t i = 0; i < ours.size(); ++i) r.push_back(ours[i] / theirs[i]);
        return r;
    }
};

// Runs `rounds` rounds: in even rounds ours goes first, in odd ones theirs.
// `after` (round index, ours, theirs) sees each counted round.
template <class Ours, class Theirs, class After>
Rounds alternate(int rounds, Ours&& ours, Theirs&& theirs, After&& after) {
    Rounds r;
    for (int round = 0; round < rounds; ++round) {
        double a, b;
        if (round % 2 == 0) {
            a = ours();
            b = theirs();
        } else {
            b = theirs();
            a = ours();
        }
        if (a <= 0 || b <= 0) continue;
        r.ours.push_back(a);
        r.theirs.push_back(b);
        after(round, a, b);
    }
    return r;
}

}  // namespace bench

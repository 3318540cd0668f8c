#pragma once
// Order statistics of a bench's samples, the figures every bench prints.
// Each works on its own copy; no samples give 0, so a bench that measured
// nothing still prints its table.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

// The sample at `percent` of the way up the sorted samples (index
// size * percent / 100): 50 is the median, the upper one of an even count.
template <class T>
T percentile(std::vector<T> samples, int percent)
{
    if (samples.empty())
        return T{};
    const std::size_t index = std::min(samples.size() - 1, samples.size() * static_cast<std::size_t>(percent) / 100);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

template <class T>
T median(std::vector<T> samples)
{
    return percentile(std::move(samples), 50);
}

template <class T>
T minimum(const std::vector<T>& samples)
{
    return samples.empty() ? T{} : *std::min_element(samples.begin(), samples.end());
}

template <class T>
T maximum(const std::vector<T>& samples)
{
    return samples.empty() ? T{} : *std::max_element(samples.begin(), samples.end());
}

// A duration in milliseconds, as the figures are printed.
template <class Rep, class Period>
double in_ms(std::chrono::duration<Rep, Period> duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The exponential of the decision models: Schraudolph's approximation, the
// double whose high 32 bits are the truncated value of
// y * 2^20 / ln 2 + 1072632447 and whose low 32 bits are 0.
//
// The argument is clamped to +-36 before the conversion. Within +-36 the
// result is the approximation itself; beyond it the logistic function that
// every caller forms from the result is already 0 or 1 in single precision
// (1 / (1 + e^36) is about 2.4e-16), so the clamp changes no probability,
// while an unclamped argument above about 709 would overflow the conversion.
// A NaN argument counts as +36: the probability it leads to is about 0, so a
// record whose values make no number is never accepted.
//
// The function works on its own locals only (it is constexpr, so it cannot
// touch a global): the models that call it are re-entrant.
#pragma once

#include <bit>
#include <cstdint>

constexpr double kDecisionExpLimit = 36.0;

constexpr double decision_fast_exp(double y)
{
    if (!(y < kDecisionExpLimit))
        y = kDecisionExpLimit; // also NaN
    else if (y < -kDecisionExpLimit)
        y = -kDecisionExpLimit;
    // Within the clamp the sum lies between 1.0e9 and 1.2e9: a positive
    // int32, truncated toward zero.
    const double sum = y * 1512775.3951951857 + 1072632447.0;
    const uint32_t high = static_cast<uint32_t>(static_cast<int32_t>(sum));
    return std::bit_cast<double>(static_cast<uint64_t>(high) << 32);
}

// 1 / (1 + fastexp(y)) in double precision, converted to single precision.
constexpr float decision_logistic_of_exp(double y)
{
    return static_cast<float>(1.0 / (1.0 + decision_fast_exp(y)));
}

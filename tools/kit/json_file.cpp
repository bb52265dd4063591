/*
 * Turns counts into rate records and moves whole JSON documents between memory and disk, reporting
 * failure through return values.
 */
#include "json_file.h"

#include <cstdio>
#include <fstream>
#include <string>

#include "rate_bounds.h"

json_document json_rate(int k, int n)
{
    double lo = 0, hi = 1;
    clopper_pearson(k, n, &lo, &hi);
    // With n = 0 the rate is 0 and the interval stays [0, 1].
    return {{"count", k}, {"of", n}, {"rate", n ? static_cast<double>(k) / n : 0.0}, {"ci95_low", lo}, {"ci95_high", hi}};
}

bool write_json_file(const char* path, const json_document& doc)
{
    FILE* f = path ? fopen(path, "w") : nullptr;
    if (!f)
        return false;
    const std::string text = doc.dump(2, ' ', false, json_document::error_handler_t::replace) + "\n";
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Closing comes first so that it happens even after a short write; buffered data may fail only
    // here.
    return fclose(f) == 0 && written;
}

bool read_json_file(const char* path, json_document* doc)
{
    std::ifstream in(path ? path : "");
    if (!in)
        return false;
    json_document parsed = json_document::parse(in, nullptr, false);
    if (parsed.is_discarded())
        return false;
    *doc = std::move(parsed);
    return true;
}

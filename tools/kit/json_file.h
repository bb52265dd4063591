// JSON files of the tools, through nlohmann-json. Documents keep their keys
// in the order they were set (ordered_json), so files read as they did when
// they were printed by hand.
#pragma once

#include <nlohmann/json.hpp>

using json_document = nlohmann::ordered_json;

// Writes the document indented by two, ending in a newline. Text that is not
// UTF-8 is replaced, never refused. False when the file cannot be written.
bool write_json_file(const char* path, const json_document& doc);
// A rate as the benchmarks write it: count, of, rate and its exact 95 %
// interval (ci95_low, ci95_high).
json_document json_rate(int k, int n);

// Reads a whole file as JSON. False (and `doc` untouched) when the file is
// missing or not valid JSON.
bool read_json_file(const char* path, json_document* doc);

// One match record per line of a CSV file: the pair's identity and ground
// truth first, then every field the pair match fills, by name. The training
// tools read these files.
#pragma once

#include <cstdio>

#include "base/match_feature_vector.h"

// The column names of match_record_csv_fields, comma-separated.
void match_record_csv_header(FILE* f);
// The record's fields, comma-separated, in header order (no line end).
void match_record_csv_fields(FILE* f, const MatchFeatureVector* v);

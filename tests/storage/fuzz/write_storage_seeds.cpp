// Writes the seed corpus of the stored-record fuzz target: good rows of
// every identity type, with and without payload and index vector, templates
// shaped as each stored format (format 2, whose tag binds the template to
// its record; format 1; the first, untagged one), the engine's template
// format mark in each form, and rows, descriptions and marks that break one
// bound each.
//   write_storage_seeds tests/storage/fuzz/stored_records/corpus
#include <cstdio>
#include <string>

#include "stored_record_input.h"
#include "support/seed_file.h"

namespace {

using namespace storedrecord;

std::vector<uint8_t> identity_key(uint32_t type, size_t value_size, uint8_t fill)
{
    std::vector<uint8_t> key = {static_cast<uint8_t>(type), 0, 0, 0};
    for (size_t i = 0; i < value_size; ++i)
        key.push_back(static_cast<uint8_t>(fill + i));
    return key;
}

// A stored template of the given format around a 60-byte packed template:
// format 2 and 1 are "KVT" and the version, a 12-byte nonce, the ciphertext
// and a 16-byte tag; the untagged format is the ciphertext alone. (The bytes
// only have the format's shape: the storage adapter never decrypts.)
std::vector<uint8_t> stored_template(uint8_t format)
{
    std::vector<uint8_t> blob;
    if (format != 0)
        blob = {'K', 'V', 'T', format};
    const size_t body = format != 0 ? 12 + 60 + 16 : 60;
    for (size_t i = 0; i < body; ++i)
        blob.push_back(static_cast<uint8_t>(i * 7 + format));
    return blob;
}

// One good row: a GUID identity, sub-factor 1, a template of the current
// format (92 bytes) and an 8-byte payload, in a database marked as holding
// that format.
Input good_row()
{
    Input in;
    in.copies = 1;
    in.columns[0].bytes = identity_key(2, 16, 0x10);
    in.columns[1].type = ColumnType::integer;
    in.columns[1].integer = 1;
    in.columns[2].type = ColumnType::null;
    in.columns[3].bytes = stored_template(2);
    in.columns[4].bytes.assign(8, 0xC1);
    in.marked = true;
    in.mark.type = ColumnType::integer;
    in.mark.integer = 2;
    return in;
}

struct Seed {
    const char* name;
    void (*change)(Input&);
};

const Seed kSeeds[] = {
    {"guid_identity", [](Input&) {}},
    {"sid_identity_no_payload_twice",
     [](Input& in) {
         in.columns[0].bytes = identity_key(3, 28, 0x20);
         in.columns[4].type = ColumnType::null;
         in.copies = 2;
     }},
    {"secure_id_with_index_vector_three_times",
     [](Input& in) {
         in.columns[0].bytes = identity_key(4, 32, 0x30);
         in.index_element_count = 2;
         in.columns[2] = Column{};
         in.columns[2].bytes = {1, 0, 0, 0, 2, 0, 0, 0};
         in.copies = 3;
     }},
    {"template_of_the_largest_size", [](Input& in) { in.columns[3].zeroblob_size = 1u << 20; }},
    {"template_one_byte_too_large", [](Input& in) { in.columns[3].zeroblob_size = (1u << 20) + 1; }},
    {"payload_one_byte_too_large", [](Input& in) { in.columns[4].zeroblob_size = 64 * 1024 + 1; }},
    {"empty_template", [](Input& in) { in.columns[3].bytes.clear(); }},
    {"template_as_text", [](Input& in) { in.columns[3].type = ColumnType::text; }},
    {"identity_as_text", [](Input& in) { in.columns[0].type = ColumnType::text; }},
    {"sid_longer_than_a_sid", [](Input& in) { in.columns[0].bytes = identity_key(3, 69, 0x20); }},
    {"guid_identity_one_byte_short", [](Input& in) { in.columns[0].bytes = identity_key(2, 15, 0x10); }},
    {"wildcard_identity_stored", [](Input& in) { in.columns[0].bytes = identity_key(1, 4, 0x62); }},
    {"sub_factor_any", [](Input& in) { in.columns[1].integer = 255; }},
    {"sub_factor_negative", [](Input& in) { in.columns[1].integer = -1; }},
    {"sub_factor_beyond_32_bits", [](Input& in) { in.columns[1].integer = int64_t{1} << 40; }},
    {"index_vector_without_a_length", [](Input& in) { in.columns[2] = Column{ColumnType::blob, {1, 0, 0, 0}}; }},
    {"index_vector_shorter_than_its_length",
     [](Input& in) {
         in.index_element_count = 3;
         in.columns[2] = Column{ColumnType::blob, {1, 0, 0, 0, 2, 0, 0, 0}};
     }},
    {"index_length_negative", [](Input& in) { in.index_element_count = -1; }},
    {"index_length_beyond_the_bound", [](Input& in) { in.index_element_count = 33; }},
    {"payload_as_integer", [](Input& in) { in.columns[4].type = ColumnType::integer; }},
    {"no_rows", [](Input& in) { in.copies = 0; }},
    {"template_of_format_1_unmarked",
     [](Input& in) {
         in.columns[3].bytes = stored_template(1);
         in.marked = false;
     }},
    {"untagged_template_unmarked",
     [](Input& in) {
         in.columns[3].bytes = stored_template(0);
         in.marked = false;
     }},
    {"mark_of_a_later_format", [](Input& in) { in.mark.integer = 0xFFFFFFFF; }},
    {"mark_negative", [](Input& in) { in.mark.integer = -2; }},
    {"mark_beyond_32_bits", [](Input& in) { in.mark.integer = int64_t{1} << 32; }},
    {"mark_as_text",
     [](Input& in) {
         in.mark.type = ColumnType::text;
         in.mark.bytes = {'2'};
     }},
    {"mark_null", [](Input& in) { in.mark.type = ColumnType::null; }},
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: write_storage_seeds <seed folder>\n");
        return 2;
    }
    int failures = 0;
    for (const Seed& seed : kSeeds) {
        Input in = good_row();
        seed.change(in);
        if (!seedfile::write(std::string(argv[1]) + "/" + seed.name, encode(in)))
            ++failures;
    }
    return failures ? 1 : 0;
}

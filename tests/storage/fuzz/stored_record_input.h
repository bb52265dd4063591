// The input of the stored-record fuzz target and its seed writer: a database
// description, one row, repeated, with each column's type and value, and
// the template format mark the engine keeps in the file.
//
//   0   2  int16 LE  index_element_count of the description
//   2   1  copies of the row (low two bits: 0 to 3)
//   3   1  types of columns 0..3 (two bits each: blob, null, integer, text)
//   4   1  type of column 4 (bits 0-1); bit 2: column 3 is a zero blob; bit 3:
//          column 4 is a zero blob (of the same size)
//   5   8  int64 LE  value of every integer column
//   13  4  uint32 LE size of the zero blob (at most 2 MiB)
//   17     per column: uint16 LE length, then that many bytes
//   then the mark: 1 byte (bit 0: the file holds a mark; bits 1-2: its type,
//   as a column's), 8 bytes int64 LE (its value when an integer), uint16 LE
//   length and that many bytes (its value otherwise)
// Columns: identity, sub_factor, index_vector, template, payload. A short
// input leaves the later values empty (and the file without a mark).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/guid_bytes.h"
#include "platform/win_types.h"

namespace storedrecord {

enum class ColumnType : uint8_t { blob = 0, null = 1, integer = 2, text = 3 };
constexpr int kColumns = 5;
constexpr size_t kHeaderSize = 17;
constexpr uint32_t kMaxZeroBlob = 2u << 20;

struct Column {
    ColumnType type = ColumnType::blob;
    std::vector<uint8_t> bytes;
    int64_t integer = 0;
    uint32_t zeroblob_size = 0; // columns 3 and 4 only
};

struct Input {
    int64_t index_element_count = 0;
    unsigned copies = 0;
    Column columns[kColumns];
    bool marked = false;
    Column mark; // its own integer
};

inline GUID database_id() { return {0xD47A8A5E, 0x0F0F, 0x4E4E, {1, 2, 3, 4, 5, 6, 7, 8}}; }

// The identifier's bytes as the database stores them (little-endian fields).
inline void database_id_bytes(uint8_t out[16]) { guid_le_bytes(database_id(), out); }

// A uint16 LE length and that many bytes at *at (cut at the input's end).
inline void read_bytes(const uint8_t* data, size_t size, size_t* at, std::vector<uint8_t>& out)
{
    size_t length = 0;
    if (*at + 2 <= size) {
        length = data[*at] | data[*at + 1] << 8;
        *at += 2;
    }
    if (length > size - *at)
        length = size - *at;
    out.assign(data + *at, data + *at + length);
    *at += length;
}

inline bool decode(const uint8_t* data, size_t size, Input& in)
{
    if (size < kHeaderSize)
        return false;
    in.index_element_count = static_cast<int16_t>(data[0] | data[1] << 8);
    in.copies = data[2] & 3u;
    int64_t integer = 0;
    for (int i = 7; i >= 0; --i)
        integer = static_cast<int64_t>(static_cast<uint64_t>(integer) << 8 | data[5 + i]);
    uint32_t zeroblob = 0;
    for (int i = 3; i >= 0; --i)
        zeroblob = zeroblob << 8 | data[13 + i];
    size_t at = kHeaderSize;
    for (int c = 0; c < kColumns; ++c) {
        Column& column = in.columns[c];
        column.type = static_cast<ColumnType>(c < 4 ? (data[3] >> (2 * c)) & 3u : data[4] & 3u);
        column.integer = integer;
        read_bytes(data, size, &at, column.bytes);
    }
    for (int c = 3; c < kColumns; ++c)
        if ((data[4] & (4u << (c - 3))) && in.columns[c].type == ColumnType::blob)
            in.columns[c].zeroblob_size = zeroblob % (kMaxZeroBlob + 1);
    if (at < size) {
        const uint8_t flags = data[at++];
        in.marked = flags & 1u;
        in.mark.type = static_cast<ColumnType>((flags >> 1) & 3u);
        int64_t value = 0;
        for (int i = 0; i < 8 && at < size; ++i)
            value = static_cast<int64_t>(static_cast<uint64_t>(value) | uint64_t{data[at++]} << (8 * i));
        in.mark.integer = value;
        read_bytes(data, size, &at, in.mark.bytes);
    }
    return true;
}

inline std::vector<uint8_t> encode(const Input& in)
{
    std::vector<uint8_t> out(kHeaderSize, 0);
    out[0] = static_cast<uint8_t>(in.index_element_count);
    out[1] = static_cast<uint8_t>(in.index_element_count >> 8);
    out[2] = static_cast<uint8_t>(in.copies);
    for (int c = 0; c < 4; ++c)
        out[3] |= static_cast<uint8_t>(static_cast<uint8_t>(in.columns[c].type) << (2 * c));
    out[4] = static_cast<uint8_t>(static_cast<uint8_t>(in.columns[4].type) | (in.columns[3].zeroblob_size ? 4 : 0) |
                                  (in.columns[4].zeroblob_size ? 8 : 0));
    for (int i = 0; i < 8; ++i)
        out[5 + i] = static_cast<uint8_t>(static_cast<uint64_t>(in.columns[1].integer) >> (8 * i));
    for (int i = 0; i < 4; ++i)
        out[13 + i] = static_cast<uint8_t>((in.columns[3].zeroblob_size | in.columns[4].zeroblob_size) >> (8 * i));
    for (const Column& c : in.columns) {
        out.push_back(static_cast<uint8_t>(c.bytes.size()));
        out.push_back(static_cast<uint8_t>(c.bytes.size() >> 8));
        out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    }
    out.push_back(static_cast<uint8_t>((in.marked ? 1 : 0) | static_cast<uint8_t>(in.mark.type) << 1));
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(in.mark.integer) >> (8 * i)));
    out.push_back(static_cast<uint8_t>(in.mark.bytes.size()));
    out.push_back(static_cast<uint8_t>(in.mark.bytes.size() >> 8));
    out.insert(out.end(), in.mark.bytes.begin(), in.mark.bytes.end());
    return out;
}

} // namespace storedrecord

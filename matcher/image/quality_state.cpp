// The quality state and the image matrices of the quality module. Both live
// in the algorithm's memory pool; the module keeps nothing between calls.
#include <cstring>

#include "image/image_quality.h"
#include "vx_memory/vx_memory.h"

// Sets up and releases the working state and matrices of the quality module. A state gets equally
// sized zeroed buffers of one byte per pixel; if one allocation fails, DestroyST releases those
// already taken. Matrices are separate, each created by MatCreate and released through MatFree,
// which also clears the caller's pointer.
int32_t ProcessInitForQuality(ST* st, int32_t rows, int32_t cols, int32_t type)
{
    if (!st)
        return -1;
    // Cleared before the size check, so after any failure the buffer pointers are null rather than
    // indeterminate.
    memset(st, 0, sizeof *st);
    if (rows <= 0 || cols <= 0 || rows > kQualityMaxSide || cols > kQualityMaxSide)
        return -1;
    st->flags = kQualityFlags;
    st->type = type;
    st->border = 0;
    st->rows = rows;
    st->cols = cols;
    const uint32_t bytes = static_cast<uint32_t>(rows) * static_cast<uint32_t>(cols);
    for (uint8_t*& buffer : st->buffer) {
        buffer = static_cast<uint8_t*>(VX_CALLOC(bytes));
        if (!buffer) {
            DestroyST(st);
            return -1;
        }
    }
    return 0;
}

void DestroyST(ST* st)
{
    if (!st)
        return;
    for (uint8_t*& buffer : st->buffer) {
        VX_FREE(buffer);
        buffer = nullptr;
    }
}

Mat* MatCreate(int32_t cols, int32_t rows, int32_t type)
{
    if (cols <= 0 || rows <= 0 || cols > kQualityMaxSide || rows > kQualityMaxSide ||
        !(type == 1 || type == 2 || type == 4 || type == kMatBits))
        return nullptr;
    // Bit matrices are packed without row padding and rounded up to whole bytes: 10 x 10 takes 107
    // / 8 = 13.
    const int32_t length = type == kMatBits ? (cols * rows + 7) / 8 : cols * rows * type;
    Mat* mat = static_cast<Mat*>(VX_CALLOC(static_cast<uint32_t>(sizeof(Mat) + length)));
    if (!mat)
        return nullptr;
    mat->cols = cols;
    mat->rows = rows;
    mat->step = type == kMatBits ? -1 : cols * type;
    mat->length = length;
    mat->type = type;
    // The pixels follow the header in the same allocation, so MatFree needs a single release and
    // data must not be freed separately.
    mat->data = reinterpret_cast<uint8_t*>(mat + 1);
    return mat;
}

int32_t MatFree(Mat** mat)
{
    if (!mat || !*mat)
        return -1;
    VX_FREE(*mat);
    *mat = nullptr;
    return 0;
}

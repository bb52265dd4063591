// The work storage of one pair match: taken once per comparison, reset for
// the rematch attempt, released on every path.
#include <cstring>

#include "base/alg_log.h"
#include "features/pair_match.h"
#include "vx_memory/vx_memory.h"

namespace {

// Takes, resets and frees the tables that one comparison works on. Setup allocates in two rounds,
// because the grid's size depends on the class counts that filling the class lists produces; a
// failure in either round goes through the release and returns 3. The rematch reset puts back only
// the pairs, the pair points and the two partner tables, so the class lists, the grid and the
// refit blocks carry over as they are. It needs a work that setup has filled, and point counts no
// larger than setup saw, since those fixed the table lengths.
void reset_partners(best_partner* table, int32_t count)
{
    for (int32_t k = 0; k < count; ++k)
        table[k] = {kNoCost, kNoCost, kNoCost};
}

// Point indices per class (the `ridge` byte), in point order.
void fill_class_lists(const sub_template* probe, const sub_template* enrolled, pair_match_work* work)
{
    // The counts must be zero on entry, which setup ensures by clearing the work. Each count is
    // both the next write position and, at the end, the list length: probe ridge bytes 0, 1, 0
    // give CLASS_PROBE_0 the list 0, 2 and CLASS_PROBE_1 the list 1.
    int32_t* counts = work->class_counts;
    for (int32_t k = 0; k < sub_template_points(probe); ++k) {
        int32_t c = probe->points[k].ridge ? CLASS_PROBE_1 : CLASS_PROBE_0;
        work->lists->index[c][counts[c]++] = k;
    }
    // Indices restart at 0 here, so an entry has meaning only together with its class, which tells
    // whose points it refers to.
    for (int32_t k = 0; k < sub_template_points(enrolled); ++k) {
        int32_t c = enrolled->points[k].ridge ? CLASS_ENROLLED_1 : CLASS_ENROLLED_0;
        work->lists->index[c][counts[c]++] = k;
    }
}

} // namespace

int32_t pair_match_setup(const sub_template* probe, const sub_template* enrolled, pair_match_work* work)
{
    // Makes every pointer null before the first allocation, so that the release after a failure
    // never sees an uninitialised one. A work that still holds blocks must be released first, or
    // their pointers are lost here.
    memset(work, 0, sizeof *work);
    const int32_t np = sub_template_points(probe), ne = sub_template_points(enrolled);
    // Initialised ahead of the first goto, because C++ does not allow a jump to pass over an
    // initialisation in the same scope.
    int32_t cells = 0;
    // Every table takes at least one entry, so that "no block" always means failure.
    work->probe_table = static_cast<best_partner*>(VX_MALLOC(sizeof(best_partner) * static_cast<uint32_t>(np + 1)));
    work->enrolled_table = static_cast<best_partner*>(VX_MALLOC(sizeof(best_partner) * static_cast<uint32_t>(ne + 1)));
    work->candidates = static_cast<match_candidate*>(VX_CALLOC(sizeof(match_candidate) * kCandidateCapacity));
    work->lists = static_cast<class_lists*>(VX_CALLOC(sizeof(class_lists)));
    if (!work->probe_table || !work->enrolled_table || !work->candidates || !work->lists) {
        alg_log("line:%d,func:%s,malloc fail,fs.cnt=%d,ft.cnt=%d", __LINE__, __func__, np, ne);
        goto fail;
    }
    reset_partners(work->probe_table, np);
    reset_partners(work->enrolled_table, ne);
    fill_class_lists(probe, enrolled, work);
    // Has to follow fill_class_lists: before it the counts are all zero.
    cells = pair_cost_grid_size(work->class_counts);
    work->grid = static_cast<pair_cost*>(VX_MALLOC(sizeof(pair_cost) * static_cast<uint32_t>(cells + 1)));
    work->refit = static_cast<refit_pair*>(VX_CALLOC(sizeof(refit_pair) * kRefitCapacity));
    work->refit_points = static_cast<feature_point*>(VX_CALLOC(sizeof(feature_point) * 2 * kRefitCapacity));
    if (!work->grid || !work->refit || !work->refit_points) {
        alg_log("line:%d,func:%s,malloc fail,f1num[0]=%d,f2num[0]=%d,f1num[1]=%d,f2num[1]=%d", __LINE__, __func__,
                work->class_counts[CLASS_PROBE_0], work->class_counts[CLASS_ENROLLED_0],
                work->class_counts[CLASS_PROBE_1], work->class_counts[CLASS_ENROLLED_1]);
        goto fail;
    }
    // Through a local pointer: the entries' byte fields could alias
    // work->grid itself, which would be read again for every entry.
    for (pair_cost *grid = work->grid, *end = work->grid + cells; grid != end; ++grid)
        *grid = {0, 0, -1};
    return 0;
fail:
    pair_match_release(work);
    return 3;
}

void pair_match_release(pair_match_work* work)
{
    VX_FREE(work->probe_table);
    VX_FREE(work->enrolled_table);
    VX_FREE(work->candidates);
    VX_FREE(work->lists);
    VX_FREE(work->grid);
    VX_FREE(work->refit);
    VX_FREE(work->refit_points);
    // With the pointers cleared, a second release does not free the same blocks again.
    work->probe_table = work->enrolled_table = nullptr;
    work->candidates = nullptr;
    work->lists = nullptr;
    work->grid = nullptr;
    work->refit = nullptr;
    work->refit_points = nullptr;
}

void pair_match_prepare_rematch(const pair_match_input* in, pair_match_work* work)
{
    memset(work->pairs, 0, sizeof work->pairs);
    memset(work->pair_points, 0, sizeof work->pair_points);
    reset_partners(work->probe_table, sub_template_points(in->probe));
    reset_partners(work->enrolled_table, sub_template_points(in->enrolled));
}

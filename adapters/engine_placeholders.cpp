// The engine slot that secure identification will fill. Until then it
// refuses with E_NOTIMPL, so that the table is complete and a caller gets a
// clear answer.
#include "common/trace.h"
#include "engine_adapter.h"

namespace {

HRESULT not_yet(const char* slot)
{
    TRACE(TRACE_WARNING, "%s is not available in this build", slot);
    return E_NOTIMPL;
}

} // namespace

HRESULT EngineAdapterIdentifyFeatureSetSecure(PWINBIO_PIPELINE, const UCHAR*, SIZE_T, const UCHAR*, SIZE_T,
                                              PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE*, WINBIO_REJECT_DETAIL*,
                                              PUCHAR*, SIZE_T*)
{
    return not_yet(__func__);
}

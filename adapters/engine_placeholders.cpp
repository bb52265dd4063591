// Engine slots that enrollment and identification will fill. Until then
// each refuses with E_NOTIMPL, so that the table is complete and a caller
// gets a clear answer.
#include "common/trace.h"
#include "engine_adapter.h"

namespace {

// Each slot passes its own __func__ to one helper, which traces that name and returns the failure
// code the slot hands straight back. No slot reads its arguments or keeps state, so call order is
// irrelevant and even a null pipeline gets the same answer.
HRESULT not_yet(const char* slot)
{
    TRACE(TRACE_WARNING, "%s is not available in this build", slot);
    return E_NOTIMPL;
}

} // namespace

HRESULT EngineAdapterClearContext(PWINBIO_PIPELINE) { return not_yet(__func__); }

// The output size is never written, so a caller must test the HRESULT before reading it.
HRESULT EngineAdapterQuerySampleHint(PWINBIO_PIPELINE, SIZE_T*) { return not_yet(__func__); }

// Match keeps whatever value the caller put there; the failed HRESULT, not a FALSE in Match, tells
// that nothing was compared.
HRESULT EngineAdapterVerifyFeatureSet(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE, BOOLEAN*,
                                      PUCHAR*, SIZE_T*, PUCHAR*, SIZE_T*, WINBIO_REJECT_DETAIL*)
{
    return not_yet(__func__);
}

HRESULT EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE*, PUCHAR*,
                                        SIZE_T*, PUCHAR*, SIZE_T*, WINBIO_REJECT_DETAIL*)
{
    return not_yet(__func__);
}

HRESULT EngineAdapterCreateEnrollment(PWINBIO_PIPELINE) { return not_yet(__func__); }

HRESULT EngineAdapterUpdateEnrollment(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL*) { return not_yet(__func__); }

HRESULT EngineAdapterGetEnrollmentStatus(PWINBIO_PIPELINE, WINBIO_REJECT_DETAIL*) { return not_yet(__func__); }

HRESULT EngineAdapterCheckForDuplicate(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE*, BOOLEAN*)
{
    return not_yet(__func__);
}

HRESULT EngineAdapterCommitEnrollment(PWINBIO_PIPELINE, PWINBIO_IDENTITY, WINBIO_BIOMETRIC_SUBTYPE, PUCHAR, SIZE_T)
{
    return not_yet(__func__);
}

HRESULT EngineAdapterDiscardEnrollment(PWINBIO_PIPELINE) { return not_yet(__func__); }

// Naming the type with struct lets this pointer parameter compile without the structure's
// definition, since nothing here dereferences it.
HRESULT EngineAdapterSetEnrollmentParameters(PWINBIO_PIPELINE, struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS*)
{
    return not_yet(__func__);
}

// The size argument is not checked, and the status structure stays as the caller left it.
HRESULT EngineAdapterQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE, struct _WINBIO_EXTENDED_ENROLLMENT_STATUS*,
                                                   SIZE_T)
{
    return not_yet(__func__);
}

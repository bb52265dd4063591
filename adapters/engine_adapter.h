// The engine adapter's slots, in the order of its table.
#pragma once

#include "engine_context.h"

// These functions fill the slots of EngineAdapterInterface, so callers reach them through the
// table's pointers and each signature must match both its definition and the table's member type.
// Each takes the pipeline first, returns an HRESULT and passes other results through out pointers.
// Attach puts the engine context on the pipeline and Detach takes it off again; a slot that needs
// the context works only between the two. Some slots are stubs that check their arguments at most
// and return a fixed result.
HRESULT EngineAdapterAttach(PWINBIO_PIPELINE Pipeline);
// Frees the context, so a pointer to it kept elsewhere is dangling afterwards. A context with the
// wrong id is refused and stays on the pipeline.
HRESULT EngineAdapterDetach(PWINBIO_PIPELINE Pipeline);
HRESULT EngineAdapterClearContext(PWINBIO_PIPELINE Pipeline);
// Both outputs are required; neither may be null even if the caller wants just one of them.
HRESULT EngineAdapterQueryPreferredFormat(PWINBIO_PIPELINE Pipeline, WINBIO_REGISTERED_FORMAT* StandardFormat,
                                          GUID* VendorFormat);
HRESULT EngineAdapterQueryIndexVectorSize(PWINBIO_PIPELINE Pipeline, SIZE_T* IndexElementCount);
// Not implemented: callers must initialise the out arguments themselves if they read them after
// the call.
HRESULT EngineAdapterQueryHashAlgorithms(PWINBIO_PIPELINE Pipeline, SIZE_T* AlgorithmCount,
                                         SIZE_T* AlgorithmBufferSize, PUCHAR* AlgorithmBuffer);
HRESULT EngineAdapterSetHashAlgorithm(PWINBIO_PIPELINE Pipeline, SIZE_T AlgorithmBufferSize, PUCHAR AlgorithmBuffer);
HRESULT EngineAdapterQuerySampleHint(PWINBIO_PIPELINE Pipeline, SIZE_T* SampleHint);
HRESULT EngineAdapterAcceptSampleData(PWINBIO_PIPELINE Pipeline, PWINBIO_BIR SampleBuffer, SIZE_T SampleSize,
                                      WINBIO_BIR_PURPOSE Purpose, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT EngineAdapterExportEngineData(PWINBIO_PIPELINE Pipeline, WINBIO_BIR_DATA_FLAGS Flags,
                                      PWINBIO_BIR* SampleBuffer, SIZE_T* SampleSize);
HRESULT EngineAdapterVerifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, BOOLEAN* Match, PUCHAR* PayloadBlob,
                                      SIZE_T* PayloadBlobSize, PUCHAR* HashValue, SIZE_T* HashSize,
                                      WINBIO_REJECT_DETAIL* RejectDetail);
// Identification can leave a template update thread running after it returns; its handle stays in
// the context's dynUpdateThread until a wait closes it.
HRESULT EngineAdapterIdentifyFeatureSet(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                        WINBIO_BIOMETRIC_SUBTYPE* SubFactor, PUCHAR* PayloadBlob,
                                        SIZE_T* PayloadBlobSize, PUCHAR* HashValue, SIZE_T* HashSize,
                                        WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT EngineAdapterCreateEnrollment(PWINBIO_PIPELINE Pipeline);
HRESULT EngineAdapterUpdateEnrollment(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
HRESULT EngineAdapterGetEnrollmentStatus(PWINBIO_PIPELINE Pipeline, WINBIO_REJECT_DETAIL* RejectDetail);
// Not implemented: E_NOTIMPL for valid pointers, with no hash returned.
HRESULT EngineAdapterGetEnrollmentHash(PWINBIO_PIPELINE Pipeline, PUCHAR* HashValue, SIZE_T* HashSize);
// While this check identifies, the context's identifyOverride is 1, which sets it apart from an
// ordinary identification.
HRESULT EngineAdapterCheckForDuplicate(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                       WINBIO_BIOMETRIC_SUBTYPE* SubFactor, BOOLEAN* Duplicate);
HRESULT EngineAdapterCommitEnrollment(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity,
                                      WINBIO_BIOMETRIC_SUBTYPE SubFactor, PUCHAR PayloadBlob,
                                      SIZE_T PayloadBlobSize);
HRESULT EngineAdapterDiscardEnrollment(PWINBIO_PIPELINE Pipeline);
// The framework's control-unit calls: only codes on the adapter's
// allow-list reach the driver (none today: WINBIO_E_INVALID_CONTROL_CODE).
HRESULT EngineAdapterControlUnit(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                 SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                 SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
// Takes the same arguments as EngineAdapterControlUnit. The adapter's own driver codes use neither
// slot; they go straight to engine_device_control.
HRESULT EngineAdapterControlUnitPrivileged(PWINBIO_PIPELINE Pipeline, ULONG ControlCode, PUCHAR SendBuffer,
                                           SIZE_T SendBufferSize, PUCHAR ReceiveBuffer, SIZE_T ReceiveBufferSize,
                                           SIZE_T* ReceiveDataSize, ULONG* OperationStatus);
// Does not touch the engine context, so a suspend or resume notice neither stops nor waits for a
// running template update.
HRESULT EngineAdapterNotifyPowerChange(PWINBIO_PIPELINE Pipeline, ULONG PowerEventType);
HRESULT EngineAdapterReserved_1(PWINBIO_PIPELINE Pipeline, PWINBIO_IDENTITY Identity);
HRESULT EngineAdapterPipelineInit(PWINBIO_PIPELINE Pipeline);
HRESULT EngineAdapterPipelineCleanup(PWINBIO_PIPELINE Pipeline);
HRESULT EngineAdapterActivate(PWINBIO_PIPELINE Pipeline);
// Can block for as long as the context's template update thread runs.
HRESULT EngineAdapterDeactivate(PWINBIO_PIPELINE Pipeline);
// EngineInfoSize is in bytes and must be at least the size of the structure. Needs a context whose
// attach got as far as creating the matcher record; otherwise the result is
// WINBIO_E_INVALID_DEVICE_STATE.
HRESULT EngineAdapterQueryExtendedInfo(PWINBIO_PIPELINE Pipeline, PWINBIO_EXTENDED_ENGINE_INFO EngineInfo,
                                       SIZE_T EngineInfoSize);
HRESULT EngineAdapterIdentifyAll(PWINBIO_PIPELINE Pipeline, SIZE_T* PresenceCount,
                                 struct _WINBIO_PRESENCE** PresenceArray);
// The selector has to be nonzero, but it is not kept, so it has no influence on a later
// enrollment.
HRESULT EngineAdapterSetEnrollmentSelector(PWINBIO_PIPELINE Pipeline, ULONGLONG SelectorValue);
HRESULT EngineAdapterSetEnrollmentParameters(PWINBIO_PIPELINE Pipeline,
                                             struct _WINBIO_EXTENDED_ENROLLMENT_PARAMETERS* Parameters);
HRESULT EngineAdapterQueryExtendedEnrollmentStatus(PWINBIO_PIPELINE Pipeline,
                                                   struct _WINBIO_EXTENDED_ENROLLMENT_STATUS* EnrollmentStatus,
                                                   SIZE_T EnrollmentStatusSize);
HRESULT EngineAdapterRefreshCache(PWINBIO_PIPELINE Pipeline);
// Leaves SelectedFormat and MaxBufferSize as the caller set them, since the stub returns E_NOTIMPL
// without looking at its arguments.
HRESULT EngineAdapterSelectCalibrationFormat(PWINBIO_PIPELINE Pipeline, GUID* FormatArray, SIZE_T FormatCount,
                                             GUID* SelectedFormat, SIZE_T* MaxBufferSize);
// Also leaves its outputs alone, including DiscardAndRepeatCapture, so that flag must not be read
// as an answer.
HRESULT EngineAdapterQueryCalibrationData(PWINBIO_PIPELINE Pipeline, BOOLEAN* DiscardAndRepeatCapture,
                                          PUCHAR CalibrationBuffer, SIZE_T* CalibrationBufferSize,
                                          SIZE_T MaxBufferSize);
HRESULT EngineAdapterSetAccountPolicy(PWINBIO_PIPELINE Pipeline, struct _WINBIO_ACCOUNT_POLICY* PolicyItemArray,
                                      SIZE_T PolicyItemCount);
// The context keeps a heap copy of the key, with its size and identifier, until
// engine_forget_secure_key wipes it; Detach does this through engine_context_release.
HRESULT EngineAdapterCreateKey(PWINBIO_PIPELINE Pipeline, const UCHAR* Key, SIZE_T KeySize, PUCHAR KeyIdentifier,
                               SIZE_T KeyIdentifierSize, SIZE_T* ResultSize);
// Authorization receives a pointer into the engine context, not a fresh allocation: the caller
// must not free it, and must copy the bytes if it needs them beyond the next secure identification
// or Detach.
HRESULT EngineAdapterIdentifyFeatureSetSecure(PWINBIO_PIPELINE Pipeline, const UCHAR* Nonce, SIZE_T NonceSize,
                                              const UCHAR* KeyIdentifier, SIZE_T KeyIdentifierSize,
                                              PWINBIO_IDENTITY Identity, WINBIO_BIOMETRIC_SUBTYPE* SubFactor,
                                              WINBIO_REJECT_DETAIL* RejectDetail, PUCHAR* Authorization,
                                              SIZE_T* AuthorizationSize);

// The table the export hands out.
extern const WINBIO_ENGINE_INTERFACE EngineAdapterInterface;

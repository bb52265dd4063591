// Results of failed platform calls.
#include "plugin.h"

HRESULT hresult_from_failed_call(DWORD last_error)
{
    if (last_error == ERROR_SUCCESS)
        return E_FAIL;
    return HRESULT_FROM_WIN32(last_error);
}

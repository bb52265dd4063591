// KivrelTouchEngine: the biometric framework plug-in of the Kivrel touch
// sensor. What the biometric service sees: the exports that hand it the
// adapters' slot tables.
#pragma once

#include "platform/win_biometric_engine.h"
#include "platform/win_biometric_sensor.h"

#define KIVREL_PLUGIN_API extern "C" __attribute__((visibility("default")))

// Stores the address of the engine adapter's table: S_OK, or E_POINTER
// for a null out pointer. Registers the plug-in's tracing on its first call.
KIVREL_PLUGIN_API HRESULT WbioQueryEngineInterface(const WINBIO_ENGINE_INTERFACE** EngineInterface);
// Stores the address of the sensor adapter's table: S_OK, or E_POINTER.
KIVREL_PLUGIN_API HRESULT WbioQuerySensorInterface(const WINBIO_SENSOR_INTERFACE** SensorInterface);

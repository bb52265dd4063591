// The private control codes of the sensor driver (KivrelTouchFP) that the
// biometric plug-in (KivrelTouchEngine) sends it: the wire contract between
// the two, written once. The driver's public header kivrel_touch_fp.h
// includes it beside its other codes; the plug-in includes it alone, so this
// header holds plain values and includes nothing (no driver framework).
//
// CTL_CODE(0x44, vendor function, METHOD_BUFFERED, FILE_ANY_ACCESS); every
// multi-byte value in the buffers is little-endian.
#pragma once

#define IOCTL_KIVRELTOUCH_GET_SENSOR_TYPE 0x442018u    // out 1: the sensor type
#define IOCTL_KIVRELTOUCH_GET_MODULE_INFO 0x442028u    // out: the module text
#define IOCTL_KIVRELTOUCH_GET_CAPTURE_TIME 0x442030u   // in 4, out 4: milliseconds
#define IOCTL_KIVRELTOUCH_CRYPT_KEY_EXCHANGE 0x442034u // in 2048, out 2048: starts the sensor channel
#define IOCTL_KIVRELTOUCH_GET_IMAGE 0x442038u          // in 4: the frame count (3); out: that many further frames

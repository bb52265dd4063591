// The USB bus between the driver framework and a USB device (the simulated
// sensor, or a scripted device in tests). The framework is the host side; the
// device answers transfers as a peer. Both sides meet only through these
// records, so neither links the other.
//
// One kv_usb_device stands for one enumeration of a device: when the device
// re-enumerates (a firmware-update restart, a vendor re-enumeration request)
// it leaves the hub and arrives again as a new kv_usb_device, possibly with
// other descriptors. Operations on a device that has left fail with
// STATUS_NO_SUCH_DEVICE.
#pragma once

#include "platform/win_status.h"
#include "platform/win_types.h"

// ---- Standard USB values ------------------------------------------------------
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_DIRECTION_MASK 0x80
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

// bmRequestType of a setup packet: direction (bit 7), type (bits 5-6),
// recipient (bits 0-4).
#define USB_DIR_IN 0x80
#define USB_TYPE_VENDOR 0x40
#define USB_RECIP_DEVICE 0x00

// USBD status values reported with a completed transfer.
#define USBD_STATUS_SUCCESS ((uint32_t)0x00000000)
#define USBD_STATUS_STALL_PID ((uint32_t)0xC0000004)
#define USBD_STATUS_DATA_OVERRUN ((uint32_t)0xC0000008)
#define USBD_STATUS_INVALID_PARAMETER ((uint32_t)0x80000300)
#define USBD_STATUS_CANCELED ((uint32_t)0xC0010000)
#define USBD_STATUS_TIMEOUT ((uint32_t)0xC0006000)
#define USBD_STATUS_DEVICE_GONE ((uint32_t)0xC0007000)

// The largest bulk transfer the bus accepts; a longer one is refused with
// STATUS_INVALID_PARAMETER before it reaches the device.
#define KV_USB_MAX_TRANSFER 65536u

#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18 && sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9 && sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// ---- Transfers ------------------------------------------------------------------
struct kv_usb_setup {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// One transfer, owned by the host side from submit until its completion
// callback has returned. The device fills the result fields and calls
// `complete` exactly once, from any thread, possibly inside `submit` or
// `cancel`; the host side must not assume otherwise.
struct kv_usb_transfer {
    // Set by the host side.
    uint8_t endpoint;   // 0: the default control pipe; otherwise the endpoint address (bit 7 = IN)
    kv_usb_setup setup; // control transfers only; wLength equals `length`
    uint8_t* buffer;    // the data stage (IN: filled by the device; OUT: read by it)
    uint32_t length;
    void (*complete)(kv_usb_transfer* transfer);
    void* user;
    // Set by the device before `complete`.
    NTSTATUS status;
    uint32_t usbd_status;
    uint32_t actual; // bytes moved
};

// What a USB device offers the host. Every member is set.
struct kv_usb_device_ops {
    // Copies the device descriptor (18 bytes).
    void (*device_descriptor)(void* device, USB_DEVICE_DESCRIPTOR* out);
    // Copies up to `capacity` bytes of the configuration descriptor with its
    // interfaces and endpoints; returns its full length.
    uint32_t (*config_descriptor)(void* device, uint8_t* out, uint32_t capacity);
    // Copies string descriptor `index` as UTF-16 without terminator; returns
    // its length in characters, 0 when there is none.
    uint32_t (*string_descriptor)(void* device, uint8_t index, WCHAR* out, uint32_t capacity);
    // Starts a transfer; its result arrives through transfer->complete.
    void (*submit)(void* device, kv_usb_transfer* transfer);
    // Asks the device to end a submitted transfer; it completes with
    // STATUS_CANCELLED unless it has already finished. A transfer that has
    // already completed is ignored.
    void (*cancel)(void* device, kv_usb_transfer* transfer);
    // Clears a halted endpoint and drops the data the device had queued on it;
    // transfers still pending on it complete as cancelled.
    NTSTATUS (*reset_pipe)(void* device, uint8_t endpoint);
    // Resets the port: every endpoint as by reset_pipe; the device stays
    // enumerated with the same descriptors.
    NTSTATUS (*reset_port)(void* device);
    // Selective suspend of the device's port. With `wake_armed` the device
    // may signal remote wake (kv_usb_hub.remote_wake) while suspended.
    void (*suspend)(void* device, BOOL suspended, BOOL wake_armed);
};

struct kv_usb_device {
    const kv_usb_device_ops* ops;
    void* device;
};

// The host's side of the port a device is plugged into. The device calls
// these from its own threads, never from inside a kv_usb_device_ops call, so
// the host may call back into the device from them.
struct kv_usb_hub {
    void (*arrived)(void* hub, kv_usb_device device);
    void (*departed)(void* hub, kv_usb_device device);
    // A suspended device that was armed for wake asks to be resumed.
    void (*remote_wake)(void* hub, kv_usb_device device);
    void* hub;
};

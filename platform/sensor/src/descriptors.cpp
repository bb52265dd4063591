// USB descriptors of the sensor in its two modes.
#include <cstring>

#include "sensor_internal.h"

namespace {

// Builds the USB descriptors from the configuration and the mode the caller passes in, without
// changing the sensor. The configuration descriptor is put together in order as a byte vector, and
// its total length is filled in last. Host-visible differences between the modes are the product
// id and the interface layout.
void put16(std::vector<uint8_t>& d, uint16_t v)
{
    d.push_back(static_cast<uint8_t>(v));
    d.push_back(static_cast<uint8_t>(v >> 8));
}

void add_interface(std::vector<uint8_t>& d, uint8_t number, uint8_t endpoints)
{
    d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, 0, endpoints, 0xFF, 0x00, 0x00, 0});
}

void add_endpoint(std::vector<uint8_t>& d, uint8_t address, uint8_t type, uint16_t max_packet, uint8_t interval)
{
    d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type});
    put16(d, max_packet);
    d.push_back(interval);
}

} // namespace

uint16_t sensor_max_packet(const sensor* s) { return s->config.high_speed ? 512 : 64; }

void sensor_device_descriptor(const sensor* s, sensor_mode mode, USB_DEVICE_DESCRIPTOR* out)
{
    const sensor_config& c = s->config;
    memset(out, 0, sizeof *out);
    out->bLength = sizeof *out;
    out->bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    out->bcdUSB = 0x0200;
    out->bDeviceClass = 0xFF;
    out->bMaxPacketSize0 = 64;
    out->idVendor = c.vendor_id;
    out->idProduct = mode == SENSOR_MODE_UPDATE ? c.update_product_id : c.product_id;
    out->bcdDevice = static_cast<USHORT>(c.fw_version[3] << 8 | c.fw_version[2]);
    out->iManufacturer = 1;
    out->iProduct = 2;
    out->iSerialNumber = 3;
    out->bNumConfigurations = 1;
}

// Normal mode: interface 0 with bulk IN, bulk OUT and interrupt IN.
// Update mode: interface 0 with the interrupt endpoint alone, interface 1
// with the two bulk endpoints.
std::vector<uint8_t> sensor_config_descriptor(const sensor* s, sensor_mode mode)
{
    // The override is returned byte for byte and applies to normal mode alone, so update mode
    // keeps its generated layout.
    if (mode == SENSOR_MODE_NORMAL && !s->config_override.empty())
        return s->config_override;
    const uint16_t bulk = sensor_max_packet(s);
    const uint8_t interfaces = mode == SENSOR_MODE_NORMAL ? 1 : 2;
    // USB requires bit 7 to be set. Remote wake adds 0x20, so the default is 0xA0.
    uint8_t attributes = 0x80;
    if (s->config.self_powered)
        attributes |= USB_CONFIG_SELF_POWERED;
    if (s->config.remote_wake)
        attributes |= USB_CONFIG_REMOTE_WAKEUP;
    // The two zeros after the type hold the total length, unknown until the endpoints are added.
    // The last byte counts 2 mA units, so 50 means 100 mA.
    std::vector<uint8_t> d = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, interfaces, 1, 0, attributes, 50};
    if (mode == SENSOR_MODE_NORMAL) {
        add_interface(d, 0, 3);
        add_endpoint(d, kSensorBulkIn, USB_ENDPOINT_TYPE_BULK, bulk, 0);
        add_endpoint(d, kSensorBulkOut, USB_ENDPOINT_TYPE_BULK, bulk, 0);
        add_endpoint(d, kSensorInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
    } else {
        add_interface(d, 0, 1);
        add_endpoint(d, kSensorInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
        add_interface(d, 1, 2);
        add_endpoint(d, kSensorBulkIn, USB_ENDPOINT_TYPE_BULK, bulk, 0);
        add_endpoint(d, kSensorBulkOut, USB_ENDPOINT_TYPE_BULK, bulk, 0);
    }
    // Low byte first: normal mode totals 39 bytes, update mode 48.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// The sensor on the bus: descriptors in both modes, re-enumeration, remote
// wake, port reset, and the protocols plugged into it.
#include <gtest/gtest.h>

#include <cstring>

#include "sensor_fixture.h"

using namespace sensortest;

namespace {

using bytes = std::vector<uint8_t>;

// One endpoint together with the number of the interface it was listed under, which the endpoint
// descriptor itself does not carry.
struct endpoint_seen {
    uint8_t interface;
    uint8_t address;
    uint8_t type;
    uint16_t max_packet;
};

// Walks the configuration descriptor as a chain in which each entry starts with its length and its
// type. Endpoints are returned in descriptor order, and the tests index them by that order.
// attributes is written only when a configuration entry is met, so callers set it to 0 first.
std::vector<endpoint_seen> endpoints_of(kv_usb_device dev, uint8_t* attributes)
{
    uint8_t config[256];
    uint32_t length = dev.ops->config_descriptor(dev.device, config, sizeof config);
    std::vector<endpoint_seen> out;
    // 0xFF marks an endpoint that appears before any interface descriptor.
    uint8_t interface = 0xFF;
    // An entry shorter than its two header bytes ends the walk; a length of 0 would otherwise keep
    // the loop on the same spot forever.
    for (uint32_t at = 0; at + 2 <= length && config[at] >= 2; at += config[at]) {
        if (config[at + 1] == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            *attributes = config[at + 7];
        if (config[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            interface = config[at + 2];
        // The low two bits of the attributes byte are the transfer type. The packet size is
        // little-endian: bytes 64, 0 give 64.
        if (config[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE)
            out.push_back({interface, config[at + 2], static_cast<uint8_t>(config[at + 3] & 3),
                           static_cast<uint16_t>(config[at + 4] | config[at + 5] << 8)});
    }
    // The total length stated in the configuration descriptor must match the number of bytes
    // delivered.
    EXPECT_EQ(length, static_cast<uint32_t>(config[2] | config[3] << 8));
    return out;
}

TEST_F(SensorTest, NormalModeHasOneInterfaceWithBothBulkPipes)
{
    USB_DEVICE_DESCRIPTOR d;
    dev.ops->device_descriptor(dev.device, &d);
    EXPECT_EQ(d.idProduct, 0x4720);
    uint8_t attributes = 0;
    std::vector<endpoint_seen> eps = endpoints_of(dev, &attributes);
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0].address, kSensorBulkIn);
    EXPECT_EQ(eps[0].type, USB_ENDPOINT_TYPE_BULK);
    EXPECT_EQ(eps[0].max_packet, 64);
    EXPECT_EQ(eps[1].address, kSensorBulkOut);
    EXPECT_EQ(eps[2].type, USB_ENDPOINT_TYPE_INTERRUPT);
    for (const endpoint_seen& e : eps)
        EXPECT_EQ(e.interface, 0);
    EXPECT_TRUE(attributes & USB_CONFIG_REMOTE_WAKEUP);
    WCHAR name[64];
    uint32_t n = dev.ops->string_descriptor(dev.device, d.iProduct, name, 64);
    // The returned count is used as the string's length in characters, so the name needs no
    // terminator.
    EXPECT_EQ(std::u16string(name, n), u"Kivrel Touch Fingerprint Sensor");
}

TEST_F(SensorTest, JumpToUpdateModeEnumeratesAgainWithTheBulkPipesOnInterfaceOne)
{
    result r = control(dev, SENSOR_CMD_JUMP_TO_IAP, true, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << "the answer goes out before the restart";
    // Waiting for the departure first proves that the old enumeration was withdrawn. Arrival 2 is
    // the new one, since the fixture's own device was the first.
    ASSERT_TRUE(hub.wait_departures(1));
    kv_usb_device update = hub.wait_arrival(2);
    ASSERT_NE(update.device, nullptr);
    EXPECT_EQ(sensor_current_mode(s), SENSOR_MODE_UPDATE);
    USB_DEVICE_DESCRIPTOR d;
    update.ops->device_descriptor(update.device, &d);
    EXPECT_EQ(d.idProduct, 0x4721);
    uint8_t attributes = 0;
    std::vector<endpoint_seen> eps = endpoints_of(update, &attributes);
    ASSERT_EQ(eps.size(), 3u);
    EXPECT_EQ(eps[0].interface, 0);
    EXPECT_EQ(eps[0].type, USB_ENDPOINT_TYPE_INTERRUPT);
    EXPECT_EQ(eps[1].interface, 1);
    EXPECT_EQ(eps[1].address, kSensorBulkIn);
    EXPECT_EQ(eps[2].interface, 1);
    EXPECT_EQ(eps[2].address, kSensorBulkOut);
    // The old enumeration is gone; without an update protocol every request stalls.
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(control(update, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).status, STATUS_UNSUCCESSFUL);
    // Leaves the fixture's dev on the enumeration that is still alive.
    dev = update;
}

TEST_F(SensorTest, ReenumerateRequestComesBackInTheSameMode)
{
    EXPECT_EQ(control(dev, SENSOR_REQ_REENUMERATE, false, {}, 0).status, STATUS_SUCCESS);
    ASSERT_TRUE(hub.wait_departures(1));
    kv_usb_device again = hub.wait_arrival(2);
    ASSERT_NE(again.device, nullptr);
    // Even in the same mode the sensor comes back as a new device, so a caller must switch to the
    // handle from the new arrival.
    EXPECT_NE(again.device, dev.device);
    EXPECT_EQ(control(again, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).data, bytes{0xAA});
}

TEST_F(SensorTest, PendingTransfersFailWhenTheSensorIsPulledOut)
{
    pending_transfer read;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(64);
    // The read is submitted with nothing to deliver, so it is still pending when the sensor is
    // unplugged.
    read.submit(dev);
    sensor_unplug(s);
    ASSERT_TRUE(read.wait(kSureWaitMs));
    EXPECT_EQ(read.t.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read.t.usbd_status, USBD_STATUS_DEVICE_GONE);
    // No wait comes before this count, so the departure has to be recorded by the time
    // sensor_unplug returns. The hub's state is read under its mutex.
    std::lock_guard lock(hub.mutex);
    EXPECT_EQ(hub.departed.size(), 1u) << "unplug returns after the hub was told";
}

TEST_F(SensorTest, TouchWakesASuspendedArmedPortOnce)
{
    // The first flag suspends the port and the second arms remote wake; the next test passes FALSE
    // for the second.
    dev.ops->suspend(dev.device, TRUE, TRUE);
    sensor_touch(s, nullptr);
    EXPECT_TRUE(hub.wait_wakes(1));
    sensor_lift(s);
    sensor_touch(s, nullptr);
    // Settling before the count gives a wrong second wake the chance to show; reading at once
    // could miss it.
    sensor_settle(s);
    std::lock_guard lock(hub.mutex);
    EXPECT_EQ(hub.wakes, 1);
}

TEST_F(SensorTest, TouchDoesNotWakeAnUnarmedPort)
{
    dev.ops->suspend(dev.device, TRUE, FALSE);
    sensor_touch(s, nullptr);
    sensor_settle(s);
    std::lock_guard lock(hub.mutex);
    EXPECT_EQ(hub.wakes, 0);
}

TEST_F(SensorTest, PortResetEndsEveryPendingTransfer)
{
    pending_transfer read, interrupt;
    read.t.endpoint = kSensorBulkIn;
    read.buffer.resize(64);
    interrupt.t.endpoint = kSensorInterruptIn;
    interrupt.buffer.resize(8);
    read.submit(dev);
    interrupt.submit(dev);
    EXPECT_EQ(dev.ops->reset_port(dev.device), STATUS_SUCCESS);
    ASSERT_TRUE(read.wait(kSureWaitMs));
    ASSERT_TRUE(interrupt.wait(kSureWaitMs));
    // Cancelled rather than gone: a reset ends the transfers but keeps the device, unlike pulling
    // it out, which reports STATUS_NO_SUCH_DEVICE.
    EXPECT_EQ(read.t.status, STATUS_CANCELLED);
    EXPECT_EQ(interrupt.t.status, STATUS_CANCELLED);
    EXPECT_EQ(control(dev, SENSOR_CMD_CHECK_AVAILABLE, true, {}, 1).data, bytes{0xAA}) << "still enumerated";
}

// A channel protocol that answers 0x22 with 'Z' and echoes bulk OUT data back.
struct echo_channel {
    int resets = 0;
    int touches = 0;
    static bool control(void* ctx, sensor*, const kv_usb_setup* setup, uint8_t* data, uint32_t* answered)
    {
        // Returning false declines the command, and the host then sees a stall, as the check with
        // SENSOR_CMD_REQUEST_CRYPT_IMAGE shows.
        if (setup->bRequest != SENSOR_CMD_TURN_ON_TLS)
            return false;
        data[0] = 0x5A;
        *answered = 1;
        (void)ctx;
        return true;
    }
    static void bulk_out(void*, sensor* s, const uint8_t* data, uint32_t length) { sensor_send(s, data, length); }
    static void touched(void* ctx, sensor*) { static_cast<echo_channel*>(ctx)->touches++; }
    static void reset(void* ctx, sensor*) { static_cast<echo_channel*>(ctx)->resets++; }
};

TEST_F(SensorTest, ChannelProtocolGetsItsCommandsAndTheBulkTraffic)
{
    echo_channel channel;
    sensor_protocol p{echo_channel::control, echo_channel::bulk_out, echo_channel::touched, echo_channel::reset, &channel};
    sensor_set_channel_protocol(s, &p);
    EXPECT_EQ(control(dev, SENSOR_CMD_TURN_ON_TLS, true, {}, 1).data, bytes{0x5A});
    EXPECT_EQ(control(dev, SENSOR_CMD_REQUEST_CRYPT_IMAGE, false, {3}, 1).status, STATUS_UNSUCCESSFUL);
    ASSERT_EQ(bulk_write(dev, {0x16, 3, 3, 0, 1}).actual, 5u);
    EXPECT_EQ(bulk_read(dev, 64).data, (bytes{0x16, 3, 3, 0, 1}));
    sensor_touch(s, nullptr);
    EXPECT_EQ(channel.touches, 1);
    // Resetting the bulk IN pipe is passed on to the protocol, so that it can start afresh along
    // with the pipe.
    dev.ops->reset_pipe(dev.device, kSensorBulkIn);
    EXPECT_EQ(channel.resets, 1);
    // channel is local to this test, so the protocol is taken off before the sensor could call
    // back with a pointer to an object that no longer exists.
    sensor_set_channel_protocol(s, nullptr);
}

TEST_F(SensorTest, FramesCanBeTakenByAProtocolOnlyWithAFinger)
{
    std::vector<uint8_t> frames(5 * 5120);
    EXPECT_FALSE(sensor_capture_frames(s, 5, frames.data(), frames.size()));
    sensor_frame_source source = numbered_frames();
    sensor_touch(s, &source);
    ASSERT_TRUE(sensor_capture_frames(s, 5, frames.data(), frames.size()));
    // Every pixel of a numbered frame holds the frame's number. The first touch starts at 16, so
    // its fifth frame is 20.
    EXPECT_EQ(frames[4 * 5120], 16 + 4);
    ASSERT_TRUE(sensor_capture_frames(s, 1, frames.data(), frames.size()));
    // frames[0] held 16 after the first capture, so 20 here proves that the second capture wrote
    // new data.
    EXPECT_EQ(frames[0], 16 + 4) << "second capture of the same touch";
    // Five frames need 25600 bytes and this offers 25595. The real buffer is large enough, so only
    // the stated size can cause the refusal.
    EXPECT_FALSE(sensor_capture_frames(s, 5, frames.data(), 5119 * 5)) << "room is checked";
}

} // namespace

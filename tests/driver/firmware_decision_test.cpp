// The update decision, called directly: the registry value, the folder's
// image and version file, and the device version, as a table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/eventlog.h"
#include "firmware_update.h"
#include "platform/win_eventlog.h"
#include "sensor/sensor_update.h"
#include "support/test_support.h"

namespace {

// The device reports its version last part first, so the final byte is the leading number.
const UCHAR kOld[4] = {0, 0, 0, 1};      // "1.0.0.0"
const UCHAR kEmbedded[4] = {0, 4, 0, 2}; // "2.0.4.0"

// How a row stores its value in the registry. NO_VALUE writes nothing, which is not the same as a
// stored 0.
enum value_kind { NO_VALUE, DWORD_VALUE, STRING_BYTES, BINARY_BYTES };

// Creates the key if it does not exist. A failed assertion leaves only this helper, and the
// calling test runs on.
void set_value(const char* name, DWORD type, const void* data, DWORD size)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_flow(DWORD flow) { set_value(KIVREL_UPDATE_VALUE, REG_DWORD, &flow, sizeof flow); }

// Reads the registry directly instead of through GetCurrentUpdateFlow(), which returns 0 for a
// missing key as well. Here a missing key, a missing value or a wrong type gives false.
bool read_flow(DWORD* flow)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, KIVREL_SERVICE_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = sizeof *flow;
    LONG r = RegQueryValueExA(key, KIVREL_UPDATE_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(flow), &size);
    RegCloseKey(key);
    return r == ERROR_SUCCESS && type == REG_DWORD;
}

std::string folder() { return kvtest::native("C:\\ProgramData\\Kivrel"); }

void put_folder_file(const char* name, const std::string& content, unsigned mode = 0644)
{
    // The results of both mkdir calls are ignored, since the folders exist from the second file
    // on.
    mkdir(kvtest::native("C:\\ProgramData").c_str(), 0755);
    mkdir(folder().c_str(), 0755);
    std::string path = folder() + "/" + name;
    kvtest::write_file(path, std::vector<unsigned char>(content.begin(), content.end()));
    // Set explicitly, because the umask cuts the mode of a new file: 0666 under a umask of 022
    // would become 0644, and the row about a file writable by others would test nothing.
    chmod(path.c_str(), mode);
}

// One case of the decision: the registry, the folder and the device version going in, and the
// expected result of isReadyToUpdate() in the last field.
struct decision_row {
    const char* name;
    value_kind kind;
    DWORD flow;              // DWORD_VALUE: the value; STRING/BINARY: its 4 bytes
    bool image;              // KRM-4720.bin in the folder
    const char* version;     // fw_version.txt, or none
    unsigned version_mode;   // file mode of fw_version.txt
    const UCHAR* device;
    int due;
};

// Without a usable flow, or with 0 or 0x10, the device version is compared with the embedded
// image, and a folder image stops the update. 0xB0 needs both folder files and compares the
// version as exact text, so a trailing line end already counts as different. 0xA0 and 0xFF stop
// every update.
const decision_row kRows[] = {
    {"no value, older device: the embedded image", NO_VALUE, 0, false, nullptr, 0644, kOld, 1},
    {"no value, device at the embedded version", NO_VALUE, 0, false, nullptr, 0644, kEmbedded, 0},
    {"flow 0 with a folder image: none, whatever the versions", DWORD_VALUE, 0, true, "3.0.0.0", 0644, kOld, 0},
    {"0x10 counts as 0", DWORD_VALUE, 0x10, false, nullptr, 0644, kOld, 1},
    {"0xA0: never", DWORD_VALUE, 0xA0, false, nullptr, 0644, kOld, 0},
    {"0xFF: never", DWORD_VALUE, 0xFF, true, "3.0.0.0", 0644, kOld, 0},
    {"0xB0, folder version differs", DWORD_VALUE, 0xB0, true, "3.0.0.0", 0644, kOld, 1},
    {"0xB0, folder version is the device's", DWORD_VALUE, 0xB0, true, "1.0.0.0", 0644, kOld, 0},
    {"0xB0, version text with a line end differs", DWORD_VALUE, 0xB0, true, "1.0.0.0\n", 0644, kOld, 1},
    {"0xB0, version text with a leading space differs", DWORD_VALUE, 0xB0, true, " 1.0.0.0", 0644, kOld, 1},
    {"0xB0 without the image", DWORD_VALUE, 0xB0, false, "3.0.0.0", 0644, kOld, 0},
    {"0xB0 without the version file", DWORD_VALUE, 0xB0, true, nullptr, 0644, kOld, 0},
    {"0xB0, version file writable by others is not trusted", DWORD_VALUE, 0xB0, true, "3.0.0.0", 0666, kOld, 0},
    {"REG_BINARY holding 0xB0 is not a flow: 0, and the folder image stops it", BINARY_BYTES, 0xB0, true, "3.0.0.0",
     0644, kOld, 0},
    {"REG_SZ holding the bytes of 0xA0 is not a flow: 0", STRING_BYTES, 0xA0, false, nullptr, 0644, kOld, 1},
};

class FirmwareDecisionTest : public ::testing::TestWithParam<decision_row> {};

TEST_P(FirmwareDecisionTest, DecidesAsTheTableSays)
{
    // NO_VALUE and rows without files set nothing up, so each row relies on starting with no
    // stored value and an empty folder.
    const decision_row& r = GetParam();
    if (r.kind == DWORD_VALUE)
        set_flow(r.flow);
    // Stores the same four bytes as a DWORD row would, so only the type differs. A reader that
    // ignored the type would take 0xB0 or 0xA0 as the flow.
    if (r.kind == STRING_BYTES || r.kind == BINARY_BYTES)
        set_value(KIVREL_UPDATE_VALUE, r.kind == STRING_BYTES ? REG_SZ : REG_BINARY, &r.flow, sizeof r.flow);
    if (r.image)
        put_folder_file("KRM-4720.bin", std::string(1000, 'x'));
    if (r.version)
        put_folder_file("fw_version.txt", r.version, r.version_mode);
    EXPECT_EQ(isReadyToUpdate(r.device), r.due);
}

INSTANTIATE_TEST_SUITE_P(Rows, FirmwareDecisionTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<decision_row>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // row number stands in for the descriptive sentence.
                             return "row" + std::to_string(info.index);
                         });

TEST(FirmwareVersionText, DeviceBytesReadLastFirst)
{
    char text[16];
    KivrelVersionText(kEmbedded, text);
    EXPECT_STREQ(text, "2.0.4.0");
    EXPECT_EQ(isEmbFWVersionDifferent(kEmbedded), 0);
    const UCHAR high[4] = {255, 254, 253, 252};
    KivrelVersionText(high, text);
    EXPECT_STREQ(text, "252.253.254.255");
}

TEST(FirmwareFlow, ClearedToZero)
{
    EXPECT_EQ(GetCurrentUpdateFlow(), 0u) << "no key";
    // Clearing does not create the key; it reports failure when there is none.
    EXPECT_FALSE(WriteUpdateFlowValue()) << "no key to write into";
    set_flow(0xB0);
    EXPECT_EQ(GetCurrentUpdateFlow(), 0xB0u);
    EXPECT_TRUE(WriteUpdateFlowValue());
    // Starts at 1, so that the 0 expected below must have come from the registry.
    DWORD flow = 1;
    ASSERT_TRUE(read_flow(&flow));
    EXPECT_EQ(flow, 0u);
}

// A sensor that comes back from an update still reporting the version it
// had is not switched into its update mode again for the same update.
TEST(FirmwareUpdateWanted, SameUpdateIsNotTriedTwiceFromTheSameVersion)
{
    // The first call returns true and remembers the try, so the function has state and the order
    // of these calls matters. The target here is the embedded image, as no flow is set.
    EXPECT_TRUE(KivrelUpdateWanted(kOld));
    EXPECT_FALSE(KivrelUpdateWanted(kOld));
    EXPECT_FALSE(KivrelUpdateWanted(kOld));
    // Another target is another update.
    set_flow(0xB0);
    put_folder_file("KRM-4720.bin", std::string(1000, 'x'));
    put_folder_file("fw_version.txt", "3.0.0.0");
    EXPECT_TRUE(KivrelUpdateWanted(kOld));
    EXPECT_FALSE(KivrelUpdateWanted(kOld));
    // Once no update is due the try is forgotten.
    set_flow(0xA0);
    // This call does more than return false: it clears the remembered try. That is why the same
    // folder image is wanted again two lines on, although it was refused as a repeat before.
    EXPECT_FALSE(KivrelUpdateWanted(kOld));
    set_flow(0xB0);
    EXPECT_TRUE(KivrelUpdateWanted(kOld));
}

TEST(FirmwareFolderImage, FileEndingBeforeItsSizeIsNotRead)
{
    put_folder_file("KRM-4720.bin", std::string(100, 'y'));
    std::vector<UCHAR> buffer(200);
    char path[MAX_PATH];
    ASSERT_EQ(CheckFwBinaryExist(path), 1);
    // The file holds 100 bytes. Asking for 200 must fail instead of returning a partly filled
    // buffer, and asking for 100 succeeds. Each round opens its own handle, so both reads begin at
    // the start of the file.
    for (ULONG size : {200u, 100u}) {
        HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        EXPECT_EQ(IAP_ReadTestFWBinary(file, buffer.data(), size), size == 100 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL)
            << size;
        CloseHandle(file);
    }
}

// The folder image is read through the handle it was checked on: the bytes
// handed out are the file's, and a refused file hands out nothing.
TEST(FirmwareFolderImage, ReadOnceAndCheckedAsRead)
{
    const UCHAR v3[4] = {0, 0, 1, 3};
    const std::vector<uint8_t> made = sensor_make_firmware_image(v3, 5000, 9);
    put_folder_file("KRM-4720.bin", std::string(made.begin(), made.end()));
    char path[MAX_PATH];
    ASSERT_EQ(CheckFwBinaryExist(path), 1);
    PUCHAR image = nullptr;
    ULONG size = 0;
    // Set to a text beforehand, so that the null pointer checked after the call must have been
    // written by it.
    const char* refusal = "unset";
    ASSERT_EQ(KivrelReadFolderImage(path, &image, &size, &refusal), STATUS_SUCCESS);
    EXPECT_EQ(refusal, nullptr);
    ASSERT_EQ(size, made.size());
    EXPECT_TRUE(std::equal(made.begin(), made.end(), image));
    // The buffer belongs to the caller and comes from the process heap, so it has to go back
    // there.
    HeapFree(GetProcessHeap(), 0, image);
    chmod((folder() + "/KRM-4720.bin").c_str(), 0666);
    // Any pointer that is not null will do: it shows that a refused call resets the output itself.
    // The size still holds the length from the first read for the same reason.
    image = reinterpret_cast<PUCHAR>(&size);
    EXPECT_EQ(KivrelReadFolderImage(path, &image, &size, &refusal), STATUS_UNSUCCESSFUL);
    EXPECT_STREQ(refusal, "others than the administrator may write it");
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(size, 0u);
}

// The image the driver carries is the generator's output, byte for byte.
TEST(FirmwareImage, CommittedImageIsTheGeneratorsOutput)
{
    const uint8_t version[4] = {0, 4, 0, 2};
    // Version, size and seed have to match the command in the message below, or regenerating would
    // not make the test pass.
    std::vector<uint8_t> made = sensor_make_firmware_image(version, 131440, 4720);
    std::vector<unsigned char> committed = kvtest::read_file(FIRMWARE_IMAGE);
    EXPECT_EQ(committed.size(), 131440u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 131440 bytes twice.
    EXPECT_TRUE(made == std::vector<uint8_t>(committed.begin(), committed.end()))
        << "regenerate: kivrel_synth_firmware --out umdf2_driver/firmware/KRM-4720.bin --version 2.0.4.0 "
           "--size 131440 --seed 4720";
}


// IAP_WriteFW on a device context whose protocol record talks to a peer
// that acknowledges everything.
namespace write_peer {
// Shared by the tests that use this peer and not reset by itself. Each test clears what it is
// going to check.
std::vector<uint8_t> finish_frame;
std::vector<std::vector<uint8_t>> writes; // every write, in order
int read(void*, uint8_t* out, uint32_t length)
{
    // The answer depends on what was written so far: 0xD2 until a finish frame has been seen, 0xD3
    // from then on. The first acknowledgement is D2 02 00 D4 01 A9, where the fourth byte is the
    // command plus 2.
    const uint8_t command = finish_frame.empty() ? 0xD2 : 0xD3;
    const uint8_t ack[6] = {command, 2, 0, static_cast<uint8_t>(command + 2), 1, 0xA9};
    memcpy(out, ack, std::min<uint32_t>(length, 6));
    return 0;
}
int write(void*, const uint8_t* data, uint32_t length)
{
    writes.emplace_back(data, data + length);
    // The finish frame is recognised by its length of 16 bytes alone.
    if (length == 16)
        finish_frame.assign(data, data + length);
    return 0;
}
// Returns at once, so the protocol's pauses cost the tests no time.
void sleep(int) {}
void log(int, const char*, ...) {}
} // namespace write_peer

// Compares the whole first string, not a part of it, and searches all events captured so far.
bool event_logged(const char* text)
{
    for (const KvEventRecord& e : kv_eventlog_captured())
        if (!e.strings.empty() && e.strings[0] == text)
            return true;
    return false;
}

TEST(FirmwareWrite, ImageOfCrcTailOrLessIsNotWrittenAndTheFlowStays)
{
    // The two texts differ in their white space: three spaces stand before Message here, a tab in
    // the next one. The comparison is exact, so both must stay as they are.
    const char start[] = "EventData:{\r\n   EventID: 4308\r\n   Message: Start to update firmware\r\n}\r\n";
    const char done[] = "EventData:{\r\n   EventID: 4310\r\n\tMessage: Update firmware successfully\r\n}\r\n";
    ASSERT_EQ(EventLogStart(), 0);
    auto ctx = std::make_unique<DEVICE_CONTEXT>();
    const iap_callbacks callbacks = {write_peer::read, write_peer::write, write_peer::sleep, write_peer::log};
    ctx->iap = iap_new(&callbacks, nullptr);
    ASSERT_NE(ctx->iap, nullptr);
    set_flow(0xB0);
    // At 384 bytes nothing is left for the CRC to cover, so this is the largest size still
    // refused. The next case has 385 bytes, which leaves one.
    put_folder_file("KRM-4720.bin", std::string(384, 'z'));
    EXPECT_EQ(IAP_WriteFW(ctx.get()), STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(event_logged(start));
    DWORD flow = 0;
    ASSERT_TRUE(read_flow(&flow));
    // A refused image leaves the flow as it was; only a completed update clears it.
    EXPECT_EQ(flow, 0xB0u);
    // One byte more: written, with a CRC over that one byte, once the update
    // decision has checked it.
    write_peer::finish_frame.clear();
    put_folder_file("KRM-4720.bin", std::string(385, 'z'));
    put_folder_file("fw_version.txt", "3.0.0.0");
    // Not only a check: the call records which image was approved, and IAP_WriteFW() relies on
    // that. It therefore has to come after both files are in place and before the write.
    ASSERT_TRUE(KivrelUpdateWanted(kOld));
    EXPECT_EQ(IAP_WriteFW(ctx.get()), STATUS_SUCCESS);
    uint32_t crc = 0;
    // The expected value is computed with the same record's CRC function over the one byte that
    // remains, 385 - 384 = 1.
    ctx->iap->crc32(ctx->iap, reinterpret_cast<const uint8_t*>("z"), 1, &crc);
    ASSERT_EQ(write_peer::finish_frame.size(), 16u);
    // The CRC is in the last four bytes, low byte first: 78 56 34 12 would read as 0x12345678. The
    // top byte is widened before the shift, because shifting it as an int could reach the sign
    // bit.
    EXPECT_EQ(write_peer::finish_frame[12] | write_peer::finish_frame[13] << 8 | write_peer::finish_frame[14] << 16 |
                  static_cast<uint32_t>(write_peer::finish_frame[15]) << 24,
              crc);
    EXPECT_TRUE(event_logged(start));
    EXPECT_TRUE(event_logged(done));
    ASSERT_TRUE(read_flow(&flow));
    EXPECT_EQ(flow, 0u);
    // A folder image too large for the position field is refused before
    // it is read.
    write_peer::finish_frame.clear();
    set_flow(0xB0);
    put_folder_file("KRM-4720.bin", std::string(IAP_MAX_IMAGE_SIZE + 1, 'z'));
    EXPECT_EQ(IAP_WriteFW(ctx.get()), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(write_peer::finish_frame.empty());
    // 0xA0: no update wanted in the update interface.
    set_flow(0xA0);
    EXPECT_EQ(IAP_WriteFW(ctx.get()), STATUS_UNSUCCESSFUL);
    // Releases the protocol record while the context that points to it still exists.
    KivrelFreeIap(ctx.get());
    EventLogStop();
}

// What the update decision switched the sensor for changed before the load:
// nothing is written, and the end frame alone goes out, which sends a
// sensor whose flash is untouched back to its firmware.
struct changed_before_load {
    // Becomes part of the test name, so it may contain only letters and digits.
    const char* name;
    DWORD decided_flow;  // with a folder image for 0xB0, none for 0
    DWORD loaded_flow;   // at the load, with a folder image in place
    const char* warning; // in the event log, or none
};

// In the first row the embedded image was decided on, and a folder image with flow 0xB0 appears
// afterwards, which nothing has checked. In the second a folder image was approved, but 0xA0 then
// forbids updates. Only the first leaves a warning.
const changed_before_load kChangedRows[] = {
    {"FolderImageUnderAFlowDecidedForTheEmbeddedOne", 0, 0xB0,
     "The firmware image C:\\ProgramData\\Kivrel\\KRM-4720.bin was not written: no image was checked before the "
     "update. The sensor is sent back to its firmware."},
    {"NoUpdateWantedAnyMore", 0xB0, 0xA0, nullptr},
};

class FirmwareChangedBeforeTheLoad : public ::testing::TestWithParam<changed_before_load> {};

TEST_P(FirmwareChangedBeforeTheLoad, NothingIsWrittenButTheEndFrame)
{
    const changed_before_load& r = GetParam();
    ASSERT_EQ(EventLogStart(), 0);
    auto ctx = std::make_unique<DEVICE_CONTEXT>();
    const iap_callbacks callbacks = {write_peer::read, write_peer::write, write_peer::sleep, write_peer::log};
    ctx->iap = iap_new(&callbacks, nullptr);
    ASSERT_NE(ctx->iap, nullptr);
    const UCHAR v3[4] = {0, 0, 1, 3};
    const std::vector<uint8_t> made = sensor_make_firmware_image(v3, 5000, 9);
    set_flow(r.decided_flow);
    // Under flow 0 the files must not be there yet, because a folder image would stop the update
    // and the decision below would be false.
    if (r.decided_flow == 0xB0) {
        put_folder_file("KRM-4720.bin", std::string(made.begin(), made.end()));
        put_folder_file("fw_version.txt", "3.1.0.0");
    }
    // Puts the driver in the state after a positive decision. Everything changed from here on
    // happens between the decision and the load.
    ASSERT_TRUE(KivrelUpdateWanted(kOld));
    // Both rows have the folder files in place at the load, so for the first row the image is new,
    // and for the second only the flow changes.
    put_folder_file("KRM-4720.bin", std::string(made.begin(), made.end()));
    put_folder_file("fw_version.txt", "3.1.0.0");
    set_flow(r.loaded_flow);
    // Earlier tests in the same process may have left frames in this list.
    write_peer::writes.clear();
    EXPECT_EQ(IAP_WriteFW(ctx.get()), STATUS_UNSUCCESSFUL);
    // The end frame is 64 bytes long, with 0xD1 at offsets 0 and 3 and zeros elsewhere.
    std::vector<uint8_t> end(64, 0);
    end[0] = end[3] = 0xD1;
    // Exactly one write means that neither image data nor a finish frame was sent. Fatal, because
    // the next line reads the first entry.
    ASSERT_EQ(write_peer::writes.size(), 1u);
    EXPECT_TRUE(write_peer::writes[0] == end);
    if (r.warning) {
        EXPECT_TRUE(event_logged(r.warning));
    }
    EXPECT_FALSE(event_logged("EventData:{\r\n   EventID: 4308\r\n   Message: Start to update firmware\r\n}\r\n"));
    DWORD flow = 0;
    ASSERT_TRUE(read_flow(&flow));
    // The flow set just before the load must still be there, since no update was completed.
    EXPECT_EQ(flow, r.loaded_flow);
    KivrelFreeIap(ctx.get());
    EventLogStop();
}

INSTANTIATE_TEST_SUITE_P(Rows, FirmwareChangedBeforeTheLoad, ::testing::ValuesIn(kChangedRows),
                         [](const ::testing::TestParamInfo<changed_before_load>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

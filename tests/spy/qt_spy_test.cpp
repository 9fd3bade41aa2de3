// Qt's PassThruCAN plugin, unmodified, loading the spy as its J2534 library,
// and the spy forwarding to this project's library over the simulator: the
// plugin gets the engine's answer, and the log holds its calls in order.
#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qt/run_until.h"
#include "standin/usb_standin.h"

using nlohmann::json;

namespace {

// Parses without exceptions: a line that is not JSON becomes a discarded value, which the
// is_object check in the test reports. A file that cannot be opened gives an empty vector, so the
// test can poll before the log exists.
std::vector<json> read_log(const std::string &path) {
    std::vector<json> records;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line, nullptr, false));
    return records;
}

TEST(QtThroughTheSpy, PluginGetsItsAnswerAndEveryCallIsLogged) {
    const std::string log = std::filesystem::temp_directory_path() / ("j2534-spy-qt-" + std::to_string(getpid()) + ".jsonl");
    // Both settings must be in the environment before the plugin loads the spy, which reads them
    // once per process.
    setenv("J2534_SPY_TARGET", J2534_LIBRARY_FILE, 1);
    setenv("J2534_SPY_LOG", log.c_str(), 1);
    standin::reset();

    QString error;
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice("passthrucan", J2534_SPY_FILE, &error));
    ASSERT_TRUE(device) << error.toStdString();
    std::vector<QCanBusFrame> answers;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        // Frames the plugin marks as echoes of its own writes are left out, so that the first
        // entry in answers is a reply and not the request.
        for (const QCanBusFrame &frame : device->readAllFrames())
            if (!frame.hasLocalEcho()) answers.push_back(frame);
    });
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(500000));
    ASSERT_TRUE(device->connectDevice());
    // A true connectDevice only means that connecting has begun; the write has to wait for the
    // connected state.
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::ConnectedState; }, 5000));
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x7DF, QByteArray::fromHex("02010c0000000000"))));
    ASSERT_TRUE(run_until([&] { return !answers.empty(); }, 5000)) << "no answer";
    EXPECT_EQ(answers.front().frameId(), 0x7E8u);
    // Length 04, then 41 answering service 01, then PID 0C with 1AF8: 6872 quarter turns, so 1718
    // rpm.
    EXPECT_EQ(answers.front().payload().toHex().toStdString(), "04410c1af8000000");
    device->disconnectDevice();
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 5000));

    // The writer thread writes shortly after each call.
    std::vector<json> records;
    // Each poll rereads the whole file and replaces records, so the checks below work on the pass
    // that ended with PassThruClose.
    ASSERT_TRUE(run_until(
        [&] {
            records = read_log(log);
            return !records.empty() && records.back().value("call", "") == "PassThruClose";
        },
        5000));
    std::filesystem::remove(log);

    // The calls other than reads and last errors, in order, and the frames.
    std::vector<std::string> calls;
    std::string read_data;
    // Starts at 1 because the first line describes the spy and is no call.
    for (size_t i = 1; i < records.size(); ++i) {
        const json &r = records[i];
        ASSERT_TRUE(r.is_object());
        const std::string call = r["call"];
        if (call == "PassThruReadMsgs" && r["result"].contains("Msgs"))
            for (const json &m : r["result"]["Msgs"]) read_data += m["Data"].get<std::string>() + " ";
        // How often the plugin reads depends on timing, so reads would make the exact comparison
        // below unstable.
        if (call != "PassThruReadMsgs" && call != "PassThruGetLastError") calls.push_back(call + " " + r["status_name"].get<std::string>());
        // A failure's text is what the plugin's next PassThruGetLastError got.
        if (r["status"] != 0 && call != "PassThruGetLastError" && i + 1 < records.size() &&
            records[i + 1]["call"] == "PassThruGetLastError" && records[i + 1]["thread"] == r["thread"]) {
            EXPECT_EQ(records[i + 1]["result"]["ErrorDescription"], r["last_error"]);
        }
    }
    const std::vector<std::string> expected = {
        "PassThruOpen STATUS_NOERROR",   "PassThruConnect STATUS_NOERROR",    "PassThruIoctl STATUS_NOERROR",
        "PassThruStartMsgFilter STATUS_NOERROR", "PassThruWriteMsgs STATUS_NOERROR", "PassThruDisconnect STATUS_NOERROR",
        "PassThruClose STATUS_NOERROR"};
    EXPECT_EQ(calls, expected);
    // Index 0 is the header and 1 the open, so the connect is 2 and the plugin's first ioctl is 3.
    const json &connect = records[2], &clear = records[3];
    EXPECT_EQ(connect["args"], json::parse(R"({"DeviceID":5,"ProtocolID":5,"Protocol":"CAN","Flags":2304,"BaudRate":500000})"));
    EXPECT_EQ(clear["args"]["Ioctl"], "CLEAR_MSG_FILTERS");
    // In J2534 the CAN identifier is the first four data bytes, high byte first: 0x7E8 gives
    // 000007E8, followed by the eight payload bytes.
    EXPECT_NE(read_data.find("000007E804410C1AF8000000"), std::string::npos) << read_data;
}

}  // namespace

int main(int argc, char **argv) {
    // Qt needs the application object before the test starts, for its event loop and the signals
    // delivered through it.
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

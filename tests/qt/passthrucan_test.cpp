// Qt's PassThruCAN plugin, unmodified, as the client of the installed
// library: it loads the library by path, connects a CAN channel at 500
// kbit/s, writes an 11-bit and a 29-bit OBD-II request and reads the engine
// control unit's answers, which the adapter simulator gives from 0x7E8, and
// a 29-bit frame from the bus.
#include <QByteArray>
#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "j2534.h"
#include "qt/run_until.h"
#include "standin/usb_standin.h"

namespace {

std::string hex(const QByteArray &bytes) { return bytes.toHex(' ').toStdString(); }

struct Exchange {
    const char *what;
    quint32 id;
    bool extended;
    QByteArray request;
    QByteArray answer;  // from 0x7E8, an 11-bit frame
};

TEST(QtPassThruCan, ConnectsAsksTheEngineWithElevenAndTwentyNineBitFramesAndDisconnects) {
    standin::reset();
    QString error;
    std::unique_ptr<QCanBusDevice> device(
        QCanBus::instance()->createDevice("passthrucan", J2534_INSTALLED_LIBRARY, &error));
    ASSERT_TRUE(device) << error.toStdString();

    std::vector<QCanBusFrame> echoes, answers;
    std::vector<std::string> errors;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame &frame : device->readAllFrames())
            (frame.hasLocalEcho() ? echoes : answers).push_back(frame);
    });
    QObject::connect(device.get(), &QCanBusDevice::errorOccurred,
                     [&](QCanBusDevice::CanBusError) { errors.push_back(device->errorString().toStdString()); });

    device->setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(500000));
    ASSERT_TRUE(device->connectDevice());
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::ConnectedState; }, 5000))
        << "state " << device->state();

    const Exchange exchanges[] = {
        {"engine speed, 11-bit functional request", 0x7DF, false, QByteArray::fromHex("02010c0000000000"),
         QByteArray::fromHex("04410c1af8000000")},
        {"vehicle speed, 29-bit request", 0x7E0, true, QByteArray::fromHex("02010d0000000000"),
         QByteArray::fromHex("03410d3200000000")},
    };
    for (const Exchange &x : exchanges) {
        SCOPED_TRACE(x.what);
        QCanBusFrame request(x.id, x.request);
        request.setExtendedFrameFormat(x.extended);
        const size_t before = answers.size();
        ASSERT_TRUE(device->writeFrame(request)) << device->errorString().toStdString();
        ASSERT_TRUE(run_until([&] { return answers.size() > before; }, 5000)) << "no answer";
        const QCanBusFrame &answer = answers.back();
        EXPECT_EQ(answer.frameId(), 0x7E8u);
        EXPECT_FALSE(answer.hasExtendedFrameFormat());
        EXPECT_EQ(answer.frameType(), QCanBusFrame::DataFrame);
        EXPECT_EQ(hex(answer.payload()), hex(x.answer));
    }
    EXPECT_EQ(answers.size(), 2u);

    // A 29-bit frame from the bus is shown as one.
    standin::model()->send_in(sim::frame('5', 0x00, 1, std::string("\x18\xDA\xF1\x10\x03\x41\x0D\x32", 8)));
    ASSERT_TRUE(run_until([&] { return answers.size() > 2; }, 5000)) << "no frame";
    EXPECT_EQ(answers.back().frameId(), 0x18DAF110u);
    EXPECT_TRUE(answers.back().hasExtendedFrameFormat());
    EXPECT_EQ(hex(answers.back().payload()), "03 41 0d 32");

    // What reached the adapter: both requests with their IDs and data, the
    // 29-bit one flagged as such, on a CAN channel at 500 kbit/s.
    std::vector<sim::ReceivedCommand> sent;
    bool at_500k = false;
    for (const sim::ReceivedCommand &c : standin::model()->commands()) {
        if (c.name == "att") sent.push_back(c);
        if (c.name == "ato") at_500k = c.fields.size() >= 3 && c.fields[0] == "5" && c.fields[2] == "500000";
    }
    EXPECT_TRUE(at_500k);
    ASSERT_EQ(sent.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const Exchange &x = exchanges[i];
        SCOPED_TRACE(x.what);
        const QByteArray id = QByteArray::fromHex(QByteArray::number(x.id, 16).rightJustified(8, '0'));
        EXPECT_EQ(hex(QByteArray::fromStdString(sent[i].payload)), hex(id + x.request));
        ASSERT_GE(sent[i].fields.size(), 3u);
        const unsigned long flags = std::stoul(sent[i].fields[2]);
        EXPECT_EQ((flags & CAN_29BIT_ID) != 0, x.extended) << "TxFlags " << flags;
    }

    // The library's loop-back record of each request comes back as Qt's
    // local echo of the frame written, in the frame's own format.
    ASSERT_TRUE(run_until([&] { return echoes.size() >= 2; }, 2000)) << echoes.size() << " echoes";
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(exchanges[i].what);
        EXPECT_EQ(echoes[i].frameId(), exchanges[i].id);
        EXPECT_EQ(echoes[i].hasExtendedFrameFormat(), exchanges[i].extended);
        EXPECT_EQ(hex(echoes[i].payload()), hex(exchanges[i].request));
    }

    device->disconnectDevice();
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 5000));
    const std::vector<std::string> names = standin::model()->command_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "atc");  // channel disconnected,
    EXPECT_EQ(names.back(), "atz");             // then the adapter closed
    EXPECT_EQ(standin::open_handles(), 0);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

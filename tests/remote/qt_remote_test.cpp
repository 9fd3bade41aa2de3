// Qt's PassThruCAN plugin, unmodified, through the client library: j2534d
// runs in this process on a Unix socket, serving the production library over
// the stand-in, and the plugin loads libj2534-remote by path, asks the engine
// for its speed and gets the answer and its own echo, then disconnects,
// which disconnects the channel and closes the adapter behind the daemon.
#include <QCanBus>
#include <QCanBusDevice>
#include <QCanBusFrame>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QVariant>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "portable.h"
#include "server.h"
#include "qt/run_until.h"
#include "standin/usb_standin.h"

namespace {

TEST(QtThroughRemote, AsksTheEngineAndDisconnects) {
    standin::reset();
    const std::string dir = make_temp_dir("j2534-qt-remote-");
    const std::string socket = dir + "/j2534d.sock";
    j2534d::Server server(tool::load_library(J2534_SERVED_LIBRARY), j2534d::Config{});
    server.log = [](const std::string &) {};
    server.listen("unix:" + socket);
    std::thread runner([&] { server.run(); });
    set_env("J2534_REMOTE", ("unix:" + socket).c_str());

    QString error;
    std::unique_ptr<QCanBusDevice> device(QCanBus::instance()->createDevice("passthrucan", J2534_REMOTE_LIBRARY, &error));
    ASSERT_TRUE(device) << error.toStdString();
    std::vector<QCanBusFrame> echoes, answers;
    QObject::connect(device.get(), &QCanBusDevice::framesReceived, [&] {
        for (const QCanBusFrame &frame : device->readAllFrames())
            (frame.hasLocalEcho() ? echoes : answers).push_back(frame);
    });
    device->setConfigurationParameter(QCanBusDevice::BitRateKey, QVariant(500000));
    ASSERT_TRUE(device->connectDevice());
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::ConnectedState; }, 5000));

    const QByteArray request = QByteArray::fromHex("02010d0000000000");
    ASSERT_TRUE(device->writeFrame(QCanBusFrame(0x7DF, request)));
    ASSERT_TRUE(run_until([&] { return !answers.empty() && !echoes.empty(); }, 5000));
    EXPECT_EQ(answers.front().frameId(), 0x7E8u);
    EXPECT_EQ(answers.front().payload().toHex().toStdString(), "03410d3200000000");
    EXPECT_EQ(echoes.front().frameId(), 0x7DFu);
    EXPECT_EQ(echoes.front().payload(), request);

    device->disconnectDevice();
    ASSERT_TRUE(run_until([&] { return device->state() == QCanBusDevice::UnconnectedState; }, 5000));
    const std::vector<std::string> names = standin::model()->command_names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "atc");
    EXPECT_EQ(names.back(), "atz");
    device.reset();
    server.stop();
    runner.join();
    unlink(socket.c_str());
    remove_dir(dir);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The reply path: a simulated DORV whose every answer comes from the input, through the real
// protocol and HID layer: the version query, the write address, an image write, verify and
// reset. Whatever arrives, nothing may crash or hang, and a step may only succeed when every
// command it sent was answered with an acknowledgement.
//
// Input: 1 byte of reply length (what makes one reply), then the answers in order, each a length
// byte and that many bytes (a length of 0 means: no answer to this command).

#include "common/hid_communication_protocol.h"
#include "common/timing.h"
#include "store/config_notifiter.h"
#include "store/devices_notifiter.h"
#include "store/logs_notifiter.h"

#include <hidsim.h>

#include "fuzz_support.h"

#include <QCoreApplication>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

/// What the script answered, per command, in order: the code and whether it was an
/// acknowledgement (a first report with byte 0 equal to 1).
struct Answered {
    uint8_t code;
    bool acknowledged;
};

QCoro::Task<std::shared_ptr<HidEntry>> listedEntry() {
    const QList<HidEntry> entries = co_await resultFromEventLoop(hidEnumerate());
    if (entries.isEmpty()) {
        co_return std::shared_ptr<HidEntry>();
    }
    co_return std::make_shared<HidEntry>(entries.first());
}

/// True when every command of `code` (any command for -1) from `from` on was acknowledged.
bool allAcknowledged(const std::vector<Answered>& answered, size_t from, int code = -1) {
    for (size_t i = from; i < answered.size(); ++i) {
        if ((code < 0 || answered[i].code == code) && !answered[i].acknowledged) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    DevicesNotifier::setAutomaticPolling(false);
    startFuzzedProgram(argc, argv);
    TimingSettings timing;
    timing.readRetryPause = std::chrono::milliseconds(0);
    timing.openRetryWindow = std::chrono::milliseconds(0);
    setTimingSettings(timing);
    ConfigNotifier* config = ConfigNotifier::instance();
    config->receiveTimeout = 2; // an answer is there at once, or not at all
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    ConfigNotifier* config = ConfigNotifier::instance();
    config->receivePacketLength = data[0];
    config->sendPacketLength = 64;
    config->sRamSize = 128; // two chunks and a program command per block
    config->firmwareData = QByteArray(256, '\x5A');
    LogsNotifiter::instance()->clearLogs();

    std::deque<std::vector<uint8_t>> answers;
    for (size_t i = 1; i < size;) {
        const size_t length = data[i++];
        const size_t take = std::min(length, size - i);
        answers.emplace_back(data + i, data + i + take);
        i += take;
    }

    hidsim::reset();
    hidsim::DeviceConfig device;
    device.startInBootloader = true;
    device.inputReportLength = 64;
    const int id = hidsim::attach(device);
    std::vector<Answered> answered;
    hidsim::setReplyScript(id, [&](const std::vector<uint8_t>& frame) {
        std::vector<std::vector<uint8_t>> reply;
        bool acknowledged = false;
        if (!answers.empty()) {
            if (!answers.front().empty()) {
                acknowledged = answers.front().front() == 1;
                reply.push_back(answers.front());
            }
            answers.pop_front();
        }
        answered.push_back({frame.empty() ? uint8_t(0) : frame[0], acknowledged});
        return reply;
    });

    const std::shared_ptr<HidEntry> entry = QCoro::waitFor(listedEntry());
    if (!entry) {
        std::abort();
    }
    {
        DeviceHolder holder = DevicesModelNotifiter::create(DeviceModel(entry));
        HidCommunicationProtocol& protocol = *holder->protocol;
        QCoro::waitFor(protocol.getDeviceVersion());

        size_t from = answered.size();
        const bool address = QCoro::waitFor(holder->setLocaladdress());
        if (address && !allAcknowledged(answered, from)) {
            std::abort();
        }
        from = answered.size();
        const bool written = QCoro::waitFor(holder->writeFirmware());
        // two blocks of three chunks and a program command each, every one acknowledged
        if (written && (answered.size() - from != 8 || !allAcknowledged(answered, from))) {
            std::abort();
        }
        // A failed write shows the share acknowledged so far. All of it, only when every chunk
        // was acknowledged and the last program command failed: the progress reaches 1.0 with
        // the last chunk, before that command.
        if (!written && holder->deviceModel.progress >= 1.0 &&
            (answered.size() - from != 8 || answered.back().code != 0xC2 ||
             !allAcknowledged(answered, from, 0xC1))) {
            std::abort();
        }
        QCoro::waitFor(holder->verifyFirmware());
        QCoro::waitFor(protocol.rebootDevice());
        hidsim::setReplyScript(id, {});
    }
    // the holder goes with the next turn of the event loop, and with it the device's handle
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

// dorv-flash update --all on 8 simulated DORVs against the same update of one DORV alone, at
// 1 ms per report in each direction (a full-speed USB frame), alternating so that both see the
// same machine load. Runs the real executable with the simulator preloaded and prints the time
// of every run, the median of each kind and their ratio.
//
//   build/bench/bench_flash_all [pairs (default 5)] [image bytes (default: the built-in image)]
//
// Goal: the 8 devices take at most 1.1 times as long as the one.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Run {
    double seconds = 0;
    bool ok = false;
};

Run updateAll(int devices, const QString& image) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(DORV_HIDSIM_PRELOAD));
    env.insert(QStringLiteral("DORV_SIM_DEVICES"), QString::number(devices));
    env.insert(QStringLiteral("DORV_SIM_LATENCY_US"), QStringLiteral("1000"));
    QStringList arguments{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("-q")};
    if (!image.isEmpty()) {
        // the bench's own image carries no version header
        arguments << QStringLiteral("--image") << image << QStringLiteral("--no-header-check");
    }
    QProcess process;
    process.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(DORV_FLASH_PROGRAM), arguments);
    const bool finished = process.waitForFinished(600000);
    Run run;
    run.seconds = double(clock.nsecsElapsed()) / 1e9;
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!run.ok) {
        std::fprintf(stderr, "run with %d devices failed:\n%s%s\n", devices,
                     process.readAllStandardOutput().constData(),
                     process.readAllStandardError().constData());
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const qint64 imageBytes = argc > 2 ? std::atoll(argv[2]) : 0;

    QTemporaryDir dir;
    QString image;
    if (imageBytes > 0) {
        image = dir.filePath(QStringLiteral("image.bin"));
        QFile file(image);
        QByteArray bytes(qsizetype(imageBytes), '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            bytes[i] = char(i * 7 + 3);
        }
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(image));
            return 1;
        }
    }

    std::printf("dorv-flash update --all, 1 ms per report, %s image, %d pairs of runs\n",
                imageBytes > 0 ? qPrintable(QString::number(imageBytes) + " byte") : "built-in",
                pairs);
    std::vector<double> one;
    std::vector<double> eight;
    bool allOk = true;
    for (int i = 0; i < pairs; ++i) {
        const Run single = updateAll(1, image);
        const Run bench = updateAll(8, image);
        allOk = allOk && single.ok && bench.ok;
        one.push_back(single.seconds);
        eight.push_back(bench.seconds);
        std::printf("  pair %d: 1 device %.2f s, 8 devices %.2f s\n", i + 1, single.seconds,
                    bench.seconds);
        std::fflush(stdout);
    }
    const double ratio = median(eight) / median(one);
    std::printf("median: 1 device %.2f s, 8 devices %.2f s, ratio %.3f (goal at most 1.1)%s\n",
                median(one), median(eight), ratio, allOk ? "" : "; SOME RUNS FAILED");
    return allOk ? 0 : 1;
}

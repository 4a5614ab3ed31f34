// Replay of a saved syslog file: every line is shown and parsed as if it had just come
// from a device at 127.0.0.1, and the rows go to the database by the replay's own flushes.
#include <QApplication>
#include <QProgressBar>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fstream>
#include <system_error>

#include "daemonapi.h"
#include "form.h"

namespace zabrn {

namespace {

// Every 1000th line the pending rows are written and the window catches up; between those,
// the window is also given its events whenever a few lines took long.
constexpr std::size_t kFlushEvery = 1000;
constexpr auto kEventsEvery = std::chrono::milliseconds(50);

// A file ends at its first Ctrl+Z.
constexpr char kEndOfFile = 26;

}  // namespace

void TForm1::ToolButton_ParseClick() {
    const QString file = ChooseFile(false, OpenDialog1_Filter);
    if (!file.isEmpty()) Replay(file);
}

void TForm1::Replay(const QString& fileName) {
    if (!engine_ || replaying_) return;
    TDataModule_DaemonApi& engine = *engine_;
    static const std::uint32_t device = TDataModule_DaemonApi::ConvertIp("127.0.0.1");

    // The save timer stays off for the run: only the replay's flushes write, also the rows
    // of datagrams that arrive meanwhile. It gets its state back however the run ends.
    const bool timerWasOn = engine.Timer_Save.isActive();
    engine.Timer_Save.stop();
    replaying_ = true;
    ToolButton_Parse->setEnabled(false);

    try {
        const std::filesystem::path path = fileName.toStdString();
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::system_error(errno, std::generic_category(), "Cannot open file \"" + path.string() + "\"");
        std::error_code sizeError;
        const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
        if (sizeError) throw std::system_error(sizeError, "Cannot read file \"" + path.string() + "\"");
        // The bar counts in steps small enough for an int, whatever the file's size. An
        // empty file gets an empty bar (a range of 0 to 0 would show a busy indicator).
        const std::uintmax_t step = size / INT_MAX + 1;
        ProgressBar1->setMaximum(std::max(1, static_cast<int>(size / step)));
        ProgressBar1->setValue(0);

        std::string line;
        std::uintmax_t done = 0;
        auto lastEvents = std::chrono::steady_clock::now();
        for (std::size_t index = 0; !closeAfterReplay_ && std::getline(in, line); ++index) {
            const std::size_t end = line.find(kEndOfFile);
            if (end != std::string::npos) {
                line.resize(end);
                if (line.empty()) break;
            }
            std::erase(line, '\r');
            ShowSyslogLine(line);
            engine.ProcessFilterString(line, device);
            const bool flush = index % kFlushEvery == kFlushEvery - 1;
            if (flush) engine.Timer_SaveTimer();
            if (flush || std::chrono::steady_clock::now() - lastEvents >= kEventsEvery) {
                QApplication::processEvents();
                lastEvents = std::chrono::steady_clock::now();
            }
            done += line.size();
            ProgressBar1->setValue(static_cast<int>(done / step));
            if (end != std::string::npos) break;
        }
        if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read file \"" + path.string() + "\"");
        engine.Timer_SaveTimer();
    } catch (const std::exception& e) {
        ShowException(e.what());
    }

    if (timerWasOn) engine.Timer_Save.start();
    replaying_ = false;
    ToolButton_Parse->setEnabled(true);
    RefreshViews();
    if (closeAfterReplay_) close();
}

}  // namespace zabrn

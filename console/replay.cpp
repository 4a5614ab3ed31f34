// Replay of a saved syslog file: every line is shown and parsed as if it had just come
// from a device at 127.0.0.1, and the rows go to the database by the replay's own flushes.
#include <QApplication>
#include <QEventLoop>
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

// The lines of the first `size` bytes of a file, split at line feeds. What is written to
// the file after that (the engine's own capture file grows with every replayed line) is
// not read.
class BoundedLines {
public:
    BoundedLines(std::ifstream& in, std::uintmax_t size) : in_(in), left_(size) {}

    bool Next(std::string& line) {
        line.clear();
        for (;;) {
            const std::size_t end = buffer_.find('\n', pos_);
            if (end != std::string::npos) {
                line.append(buffer_, pos_, end - pos_);
                pos_ = end + 1;
                return true;
            }
            line.append(buffer_, pos_);
            pos_ = 0;
            buffer_.clear();
            if (!Fill()) return !line.empty();
        }
    }

private:
    bool Fill() {
        if (left_ == 0) return false;
        buffer_.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(left_, kBlock)));
        in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
        buffer_.resize(static_cast<std::size_t>(in_.gcount()));
        // A file that became shorter meanwhile ends where it ends now.
        left_ = buffer_.empty() ? 0 : left_ - buffer_.size();
        return !buffer_.empty();
    }

    static constexpr std::uintmax_t kBlock = 1 << 16;
    std::ifstream& in_;
    std::uintmax_t left_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// What a replay that a failed flush stopped tells: where it stopped, that the lines before
// are counted (those up to the last flush that went through are written, the others kept),
// so that replaying the file again from its start counts them twice.
std::string ReplayStopped(const std::string& file, std::size_t lines, std::size_t written, const std::string& failure) {
    const std::string last = std::to_string(lines);
    std::string text = "The replay of " + file + " stopped after line " + last +
                       ": the database could not be written: " + failure + ".";
    if (lines == 0) return text;
    if (written > 0) text += " Lines 1 to " + std::to_string(written) + " of the file are written to the database.";
    if (lines > written)
        text += " Lines " + std::to_string(written + 1) + " to " + last + " of the file are counted: their rows are " +
                "kept and written once the database answers.";
    return text + " Replaying lines 1 to " + last + " again would count them twice; replay only the lines after line " +
           last + ".";
}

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

        // The flushes write on the engine's writing thread; the window handles its events
        // until they end, so that it answers while the database hangs. A failed flush stops
        // the run, and says where: the lines replayed are counted, and their rows wait for
        // the database.
        std::size_t replayed = 0, written = 0;
        const auto flush = [&] {
            try {
                engine.Timer_SaveTimer([] { QApplication::processEvents(QEventLoop::WaitForMoreEvents); });
                written = replayed;
                return true;
            } catch (const std::exception& e) {
                ShowException(ReplayStopped(path.string(), replayed, written, e.what()));
                return false;
            }
        };

        // The run replays what the file holds now, however it grows meanwhile.
        BoundedLines lines(in, size);
        std::string line;
        std::uintmax_t done = 0;
        auto lastEvents = std::chrono::steady_clock::now();
        bool flushed = true;
        for (std::size_t index = 0; !closeAfterReplay_ && lines.Next(line); ++index) {
            const std::size_t end = line.find(kEndOfFile);
            if (end != std::string::npos) {
                line.resize(end);
                if (line.empty()) break;
            }
            std::erase(line, '\r');
            ShowSyslogLine(line);
            engine.ProcessFilterString(line, device);
            replayed = index + 1;
            const bool flushes = index % kFlushEvery == kFlushEvery - 1;
            if (flushes) flushed = flush();
            if (!flushed) break;
            if (flushes || std::chrono::steady_clock::now() - lastEvents >= kEventsEvery) {
                QApplication::processEvents();
                lastEvents = std::chrono::steady_clock::now();
            }
            done += line.size();
            ProgressBar1->setValue(static_cast<int>(done / step));
            if (end != std::string::npos) break;
        }
        if (in.bad()) throw std::system_error(errno, std::generic_category(), "Cannot read file \"" + path.string() + "\"");
        if (flushed) flush();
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

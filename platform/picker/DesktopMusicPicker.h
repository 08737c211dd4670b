#pragma once

#include <QFileDialog>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ThreadPool.h"
#include "platform/picker/CadroMusicPicker.h"

class QWidget;

namespace platform::picker {

// The desktop music picker: a Qt file dialog (several files, MP3 filter, opening in the folder of
// the last pick) shown window-modal, so the frame loop goes on while it is open. The chosen files
// are copied into the pick folder on a worker thread; poll() answers nullopt until every copy is
// done. A copy that fails is logged and left out.
//
// Threads: pick() and poll() on the main thread (Qt's GUI thread); the copies on `copier`'s one
// worker. `result` is the only state they share, under `lock`.
class DesktopMusicPicker final : public android::CadroMusicPicker {
public:
    // `parent` (may be null) is the window the dialog belongs to; not owned.
    explicit DesktopMusicPicker(QWidget* parent = nullptr);
    ~DesktopMusicPicker() override;

    bool pick(const std::string& pickDir) override;
    std::optional<std::string> poll() override;

    // The dialog of the pick under way, or null: for tests, which choose files in it.
    QFileDialog* Dialog() const { return dialog; }
    const QString& LastFolder() const { return lastFolder; }

    // Copies `sources` into `dir` under their own names, a clash numbered "name (2).mp3"; the
    // copies' paths, in order, without the ones that failed (each logged).
    static std::vector<std::filesystem::path> CopyInto(const std::vector<std::filesystem::path>& sources,
                                                       const std::filesystem::path& dir);

private:
    void Chosen(const QStringList& files);
    void Finish(std::string text);

    QWidget* parent;
    QPointer<QFileDialog> dialog;  // main thread; deleted by Qt when closed
    QString lastFolder;            // main thread
    std::filesystem::path pickDir;  // main thread, set by pick()
    bool picking = false;           // main thread: a pick is under way

    std::mutex lock;                    // guards `result`
    std::optional<std::string> result;  // set once the pick is over; taken by poll()
    ThreadPool copier{1};               // declared last: joined before the rest goes
};

}  // namespace platform::picker

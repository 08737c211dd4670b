#include "platform/picker/DesktopMusicPicker.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include <system_error>
#include <utility>

#include "platform/Log.h"
#include "platform/Services.h"

namespace platform::picker {

namespace fs = std::filesystem;

namespace {

// Qt's name filters compare letter case on Linux; riders' files end in ".mp3" as often as ".MP3".
constexpr const char* Mp3Filter = "MP3 files (*.mp3 *.MP3 *.Mp3 *.mP3)";

// `name` with " (n)" before its extension: "a.mp3" → "a (2).mp3".
fs::path Numbered(const fs::path& name, int n) {
    return fs::path(name.stem().native() + " (" + std::to_string(n) + ")" + name.extension().native());
}

}  // namespace

DesktopMusicPicker::DesktopMusicPicker(QWidget* parent) : parent(parent) {
    lastFolder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (lastFolder.isEmpty() || !QDir(lastFolder).exists()) lastFolder = QDir::homePath();
}

DesktopMusicPicker::~DesktopMusicPicker() {
    if (dialog) delete dialog.data();
}

bool DesktopMusicPicker::pick(const std::string& dir) {
    if (picking) return false;
    pickDir = dir;
    {
        std::scoped_lock guard(lock);
        result.reset();
    }
    auto* fileDialog = new QFileDialog(parent, QStringLiteral("Add music"), lastFolder, QString::fromLatin1(Mp3Filter));
    fileDialog->setFileMode(QFileDialog::ExistingFiles);
    fileDialog->setAcceptMode(QFileDialog::AcceptOpen);
    fileDialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(fileDialog, &QFileDialog::filesSelected, fileDialog, [this](const QStringList& files) {
        if (dialog) lastFolder = dialog->directory().absolutePath();
        Chosen(files);
    });
    QObject::connect(fileDialog, &QFileDialog::rejected, fileDialog, [this] { Finish({}); });
    dialog = fileDialog;
    picking = true;
    fileDialog->open();  // window-modal and returns at once: the frame loop keeps running
    return true;
}

std::optional<std::string> DesktopMusicPicker::poll() {
    std::scoped_lock guard(lock);
    if (!result) return std::nullopt;
    picking = false;
    return std::exchange(result, std::nullopt);
}

void DesktopMusicPicker::Chosen(const QStringList& files) {
    std::vector<fs::path> sources;
    sources.reserve(static_cast<std::size_t>(files.size()));
    for (const QString& file : files) sources.emplace_back(file.toStdString());
    copier.Post([this, sources = std::move(sources), dir = pickDir] {
        std::string text;
        for (const fs::path& copy : CopyInto(sources, dir)) {
            if (!text.empty()) text += '\n';
            text += copy.string();
        }
        Finish(std::move(text));
    });
}

void DesktopMusicPicker::Finish(std::string text) {
    std::scoped_lock guard(lock);
    result = std::move(text);
}

std::vector<fs::path> DesktopMusicPicker::CopyInto(const std::vector<fs::path>& sources, const fs::path& dir) {
    std::vector<fs::path> copies;
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const fs::path& source : sources) {
        const fs::path name = source.filename();
        // The worker is the only writer of the pick folder, so a name free now is still free
        // when the copy starts, and whatever is there after a failed copy is that copy's part.
        fs::path target = dir / name;
        for (int n = 2; fs::exists(target, ec); ++n) target = dir / Numbered(name, n);
        ec.clear();
        if (!fs::copy_file(source, target, fs::copy_options::none, ec) || ec) {
            std::error_code ignored;
            if (ec != std::errc::file_exists) fs::remove(target, ignored);
            Services::GetLog().Warning("Music picker: copying " + source.string() + ": " + ec.message());
            continue;
        }
        copies.push_back(target);
    }
    return copies;
}

}  // namespace platform::picker

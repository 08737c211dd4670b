#include "platform/ui/Documents.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QUiLoader>
#include <cstdlib>
#include <map>
#include <system_error>

#include "platform/ui/Element.h"
#include "platform/ui/Foldout.h"

namespace platform::ui {

namespace fs = std::filesystem;

namespace {

fs::path ExecutableFolder() {
    // Qt knows the folder only once the application object exists; before that the link in /proc
    // is read. If that fails the path is empty, and the folders built on it are relative to the
    // working directory.
    if (QCoreApplication::instance()) return fs::path(QCoreApplication::applicationDirPath().toStdString());
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

// Knows our own widgets; everything else is Qt's.
class Loader final : public QUiLoader {
public:
    QWidget* createWidget(const QString& className, QWidget* parent, const QString& name) override {
        // Accepts the class name with or without its namespace, since a document may use either.
        if (className == QLatin1String("Foldout") || className == QLatin1String("platform::ui::Foldout")) {
            Foldout* foldout = Foldout::ForDocument(parent);
            foldout->setObjectName(name);
            return foldout;
        }
        return QUiLoader::createWidget(className, parent, name);
    }
};

// The theme and the documents name their icons "ui:icons/...": the folder of the UI resources.
void RegisterUiFolder(const fs::path& file) {
    const QString folder = QString::fromStdString(file.parent_path().string());
    // Replaces the list rather than adding to it, so icons come from the folder of the latest file
    // and not from an earlier one.
    if (QDir::searchPaths("ui") != QStringList{folder}) QDir::setSearchPaths("ui", {folder});
}

Loader& TheLoader() {
    // Designer's plug-ins are for widgets of other libraries, which the documents do not use; the
    // one installed with Qt alone brings in Qt Quick and QML. A loader loads every plug-in of the
    // library paths as it is made: it is made without them.
    static Loader& loader = *[] {
        const QStringList paths = QCoreApplication::libraryPaths();
        QCoreApplication::setLibraryPaths({});
        auto* made = new Loader;
        QCoreApplication::setLibraryPaths(paths);
        return made;
    }();
    return loader;
}

}  // namespace

std::vector<fs::path> Resources::Folders() {
    std::vector<fs::path> folders;
    if (const char* env = std::getenv("CADRO_RESOURCES_DIR"); env && *env) folders.emplace_back(env);
    const fs::path exe = ExecutableFolder();
    folders.push_back(exe / "resources");
    folders.push_back(exe / ".." / "share" / "cadro" / "resources");
    return folders;
}

std::optional<fs::path> Resources::Find(std::string_view name, std::initializer_list<std::string_view> extensions) {
    for (const fs::path& folder : Folders()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        // The order is a preference: given .otf and .ttf, a folder with both yields the .otf.
        for (std::string_view extension : extensions) {
            fs::path file = folder / (std::string(name) + std::string(extension));
            if (fs::is_regular_file(file, ec)) return file;
        }
        return std::nullopt;  // the first folder that exists is the resources
    }
    return std::nullopt;
}

namespace {
fs::path Document(std::string_view name) {
    auto file = Resources::Find(name, {Documents::Extension});
    if (!file) throw MissingResource("UI layout missing: Resources/" + std::string(name) + Documents::Extension);
    return *file;
}
}  // namespace

void Documents::Require(std::string_view name) { Document(name); }

QWidget* Documents::Load(std::string_view name, QWidget* parent) {
    const fs::path file = Document(name);
    RegisterUiFolder(file);
    QFile device(QString::fromStdString(file.string()));
    if (!device.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("UI layout unreadable: " + file.string() + ": " + device.errorString().toStdString());
    }
    QWidget* root = TheLoader().load(&device, parent);
    if (!root) {
        throw std::runtime_error("UI layout broken: " + file.string() + ": " +
                                 TheLoader().errorString().toStdString());
    }
    for (Foldout* foldout : root->findChildren<Foldout*>()) foldout->AdoptDocumentLayout();
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (Element(widget).IsHidden()) widget->hide();
        if (!Label::Matches(widget)) continue;
        // A document that wants rich text says so; Designer writes nothing for the default.
        auto* label = static_cast<QLabel*>(widget);
        if (label->textFormat() == Qt::AutoText) label->setTextFormat(Qt::PlainText);
        if (Element(widget).HasClass(Label::Elide)) Label(widget).ElideToWidth();
    }
    return root;
}

std::optional<QString> Documents::LoadTheme(std::string_view name) {
    const auto file = Resources::Find(name, {".qss"});
    if (!file) return std::nullopt;
    RegisterUiFolder(*file);
    QFile device(QString::fromStdString(file->string()));
    if (!device.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(device.readAll());
}

std::optional<QString> Documents::LoadFont(std::string_view name) {
    // Once per process: the font database keeps a font once added, and adding costs a file read.
    static std::map<std::string, std::optional<QString>, std::less<>> loaded;
    if (auto known = loaded.find(name); known != loaded.end()) return known->second;
    std::optional<QString> family;
    if (const auto file = Resources::Find(name, {".otf", ".ttc", ".ttf"})) {
        const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file->string()));
        const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
        for (const QString& each : families) {
            // A collection that lists "X JP" and "X SC" gives "X SC"; without such a face the
            // first family is used. A negative id means Qt refused the file, which leaves the list
            // empty and the result unset.
            if (each.endsWith(QLatin1String(" SC"))) family = each;
        }
        if (!family && !families.isEmpty()) family = families.first();
    }
    // A missing font is not remembered: it may be installed while the tests run with other folders.
    if (family) loaded.emplace(std::string(name), family);
    return family;
}

}  // namespace platform::ui

#pragma once

#include <QString>
#include <QWidget>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

// A resource the UI cannot do without is not there.
class MissingResource : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The app's resources, found by name ("UI/StartScreen") in the first of these folders that
// exists: $CADRO_RESOURCES_DIR; <executable's folder>/resources (the build); <executable's
// folder>/../share/cadro/resources (an installed prefix).
class Resources {
public:
    static std::vector<std::filesystem::path> Folders();
    // The file of `name` with the first of `extensions` (".ui") that exists, or none.
    static std::optional<std::filesystem::path> Find(std::string_view name,
                                                     std::initializer_list<std::string_view> extensions);
};

// Layout documents: Qt Designer files, loaded at run time. The documents and the theme reach
// their icons as "ui:icons/<file>", the folder of the UI resources.
class Documents {
public:
    static constexpr const char* Extension = ".ui";
    // Builds the document `name` ("UI/StartScreen") under `parent`; its foldouts have their
    // content in place and its "hidden" elements are hidden. Throws MissingResource, message
    // "UI layout missing: Resources/" + name + ".ui", when the document is not there, and
    // std::runtime_error when it cannot be read.
    static QWidget* Load(std::string_view name, QWidget* parent = nullptr);
    // Throws MissingResource as Load does when the document `name` is not there; reads nothing.
    static void Require(std::string_view name);

    // The theme style sheet `name` ("UI/CadroTheme", a .qss file), or none.
    static std::optional<QString> LoadTheme(std::string_view name);

    // Makes the font `name` ("Fonts/NotoSansSC-Regular": .otf, .ttc or .ttf) available and returns
    // the family to use (the simplified Chinese face of a collection), or none.
    static std::optional<QString> LoadFont(std::string_view name);
};

}  // namespace platform::ui

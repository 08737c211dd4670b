#pragma once

// Loads the layout documents and the theme the way the UI shell does, without the app: for the
// layout check and for design renders. Pieces that the pages build in code (cards, rows, chips,
// dialogs) are built here from the same classes, with sample content, so the theme can be judged.

#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

namespace platform::ui {
class Panel;
}

namespace cadro::design {

// The resources folder: $CADRO_RESOURCES_DIR, else the source tree's resources/.
QString ResourcesDir();

// Registers the "ui:" file prefix that the theme's icon URLs use, and loads the theme text.
QString LoadTheme(const QString& resources);

// All eight documents, screens first, then the main screen's tabs in tab order.
const QStringList& DocumentNames();
const QStringList& TabNames();

// One layout document, loaded by the app's document loader (foldouts filled, "hidden" applied).
// Returns null and sets error when the document cannot be loaded.
std::unique_ptr<QWidget> LoadDocument(const QString& resources, const QString& name, QString* error);

QStringList Classes(const QWidget* widget);
bool HasClass(const QWidget* widget, const QString& name);
void SetClass(QWidget* widget, const QString& name, bool on);

// The shell's "hidden" switch: every element that carries the class is hidden, every other shown.
void ApplyHidden(QWidget* root);
// Removes "hidden" from the named elements (design renders of states that start hidden).
void Reveal(QWidget* root, const QStringList& names);

// The shell's panel with the theme, at a window size; its root carries "portrait" or "landscape".
class Stage {
public:
    Stage(QSize size, const QString& theme);
    ~Stage();
    QWidget* Root() const;
    // Appends a screen's root, marked "screen", as the shell does.
    void Put(QWidget* screen);

private:
    std::unique_ptr<platform::ui::Panel> panel;
};

// Sample content in the containers that the pages fill in code.
void FillSamples(QWidget* document, const QString& name);

enum class DialogKind { Confirm, Message, Actions };
// A dialog over the panel, built as the shell builds it.
QWidget* ShowDialog(Stage& stage, DialogKind kind);

// Lays out and polishes a panel at its size so that geometry can be read.
void Settle(QWidget* panel);

}  // namespace cadro::design

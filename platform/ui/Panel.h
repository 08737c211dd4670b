#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include "platform/Screen.h"
#include "platform/ui/Element.h"

namespace platform::ui {

// The UI panel: the root element that fills the window above the video layer, with the theme
// style sheet and the fallback font. Elements appended to the root overlay one another (each
// fills the panel), later ones on top. The root's own background stays transparent, so where
// the screens leave theirs transparent, the video shows. Main thread only.
class Panel final : public QObject {
public:
    // `window` may be null: the root is then a window of its own (tests show it or not).
    explicit Panel(QWidget* window);
    ~Panel() override;
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    Element Root() const { return Element(root); }

    void SetTheme(const QString& sheet);
    // Glyphs the theme's fonts lack (Chinese text) come from this family.
    void SetFallbackFont(const QString& family);

    static constexpr const char* SafeAreaClass = "safe-area";

    // Fits the panel to the screen's shape: "landscape" (wider than tall) or "portrait" on the
    // root, and the safe area's insets, in units (pixels / `scale`), as the padding of every
    // element with the class "safe-area". Only a new size or safe area does anything, and only new
    // insets walk the tree, so the shell calls it every frame; true when the shape was new.
    bool ApplyScreenShape(const Screen& screen, float scale);
    // The next ApplyScreenShape walks the tree again (after "safe-area" elements were added).
    void ForgetScreenShape() { shapeApplied = false; }

    static bool IsRoot(const QWidget* widget);
    // Whether the current theme styles anything below an element by this class, so that a change
    // of the class must restyle the element's descendants too.
    static bool RestylesDescendants(const QString& className);
    // The classes the sheet uses as an ancestor in a selector ("[class~="x"] QLabel").
    static QSet<QString> AncestorClasses(const QString& sheet);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window;
    QPointer<QWidget> root;
    // The shape last applied.
    bool shapeApplied = false;
    int shapeWidth = 0;
    int shapeHeight = 0;
    SafeArea shapeSafeArea;
    float shapeScale = 1;
    QMarginsF shapeInsets;
};

}  // namespace platform::ui

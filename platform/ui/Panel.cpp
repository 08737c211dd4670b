/*
 * Creates the root widget of the UI, keeps it as large as its host window through an event filter,
 * and puts the theme, the fallback font and the screen's shape on it. SetTheme also collects class
 * names from the sheet into a set shared by all panels, from which RestylesDescendants answers.
 * ApplyScreenShape remembers the shape it last applied and compares against it before touching the
 * tree.
 */
#include "platform/ui/Panel.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QGridLayout>
#include <QRegularExpression>

namespace platform::ui {

namespace {
const char* const RootProperty = "cadro-panel-root";
// One set for the whole process: the latest SetTheme on any panel replaces it.
QSet<QString>& ThemeAncestorClasses() {
    static QSet<QString> classes;
    return classes;
}
}  // namespace

Panel::Panel(QWidget* host) : window(host), root(new QWidget(host)) {
    root->setObjectName("panel-root");
    root->setProperty(RootProperty, true);
    auto* stack = new QGridLayout(root);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    if (host) {
        root->setGeometry(host->rect());
        root->raise();
        root->show();
        host->installEventFilter(this);
    } else {
        root->resize(450, 800);
    }
}

// Both pointers turn null when their widget dies. A host destroyed first takes the root, its
// child, with it, and the delete then does nothing.
Panel::~Panel() {
    if (window) window->removeEventFilter(this);
    delete root.data();
}

bool Panel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window && event->type() == QEvent::Resize && root) root->setGeometry(window->rect());
    return false;
}

void Panel::SetTheme(const QString& sheet) {
    // The set is replaced before the sheet is applied, so a class that changes while widgets
    // restyle is judged by the new theme.
    ThemeAncestorClasses() = AncestorClasses(sheet);
    root->setStyleSheet(sheet);
}

void Panel::SetFallbackFont(const QString& family) {
    // Qt asks the substitutes of a family for the glyphs that family lacks.
    QFont::insertSubstitution(QApplication::font().family(), family);
    QFont font = root->font();
    QStringList families = font.families();
    if (families.isEmpty()) families.append(font.family());
    // The family goes last, so the font's own families still supply every glyph they have; a
    // repeated call adds it to this list only once.
    if (!families.contains(family)) families.append(family);
    font.setFamilies(families);
    root->setFont(font);
}

bool Panel::ApplyScreenShape(const Screen& screen, float scale) {
    const int width = screen.Width();
    const int height = screen.Height();
    const SafeArea area = screen.GetSafeArea();
    if (shapeApplied && width == shapeWidth && height == shapeHeight && area == shapeSafeArea && scale == shapeScale) {
        return false;
    }
    // The flag from before this call: false the first time and after ForgetScreenShape, when the
    // walk below must happen even if the insets are the same.
    const bool applied = shapeApplied;
    shapeWidth = width;
    shapeHeight = height;
    shapeSafeArea = area;
    shapeScale = scale;
    const Element top = Root();
    top.EnableClass("landscape", height < width);
    // A square screen counts as portrait.
    top.EnableClass("portrait", height >= width);
    // The safe area's origin is the top left.
    const QMarginsF insets(area.x / scale, area.y / scale, (width - (area.width + area.x)) / scale,
                           (height - (area.height + area.y)) / scale);
    if (applied && insets == shapeInsets) return true;  // a resize that moves no edge of it
    shapeApplied = true;
    shapeInsets = insets;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        const Element element(widget);
        if (element.HasClass(SafeAreaClass)) element.SetPadding(insets);
    }
    return true;
}

bool Panel::IsRoot(const QWidget* widget) { return widget && widget->property(RootProperty).toBool(); }

bool Panel::RestylesDescendants(const QString& className) { return ThemeAncestorClasses().contains(className); }

QSet<QString> Panel::AncestorClasses(const QString& sheet) {
    QSet<QString> found;
    QString text = sheet;
    // Comments go first, since a brace or comma inside one would mislead the steps that follow.
    text.remove(QRegularExpression(R"(/\*.*?\*/)", QRegularExpression::DotMatchesEverythingOption));
    text.remove(QRegularExpression(R"(\{[^}]*\})"));  // keep the selectors only
    static const QRegularExpression classRef(R"re(\[class~=["']([^"']+)["']\])re");
    for (const QString& selector : text.split(',')) {
        const QString trimmed = selector.trimmed();
        auto matches = classRef.globalMatch(trimmed);
        while (matches.hasNext()) {
            const auto match = matches.next();
            // An ancestor: more of the selector follows after a combinator.
            const QString rest = trimmed.mid(match.capturedEnd());
            // Skips what is attached to the class itself. In [class~="card"]:hover QLabel the rest
            // is ":hover QLabel"; the space at index 6 leaves "QLabel", so "card" is recorded.
            const int space = rest.indexOf(QRegularExpression(R"([\s>])"));
            if (space >= 0 && !rest.mid(space).trimmed().isEmpty()) found.insert(match.captured(1));
        }
    }
    return found;
}

}  // namespace platform::ui

#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QImage;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QWidget;

namespace platform::ui {

class Foldout;

// One element of the retained UI tree: a handle on its Qt widget, which the tree owns. Handles
// are cheap to copy; every state they change lives on the widget, so two handles on one widget
// agree. Main thread only.
//
// Style classes are the widget's `class` property, matched by the theme as [class~="name"]. The
// sheet is re-applied only when a class really changes; "hidden" is never styled: it hides. The
// toolkit reads the property once per widget and keeps the list, so after loading, classes are
// changed only through Element.
class Element {
public:
    // The element kind's name in lookup errors.
    static constexpr const char* KindName = "element";
    static constexpr const char* Hidden = "hidden";

    Element() = default;
    explicit Element(QWidget* widget) : widget(widget) {}

    QWidget* Widget() const { return widget; }
    explicit operator bool() const { return widget != nullptr; }
    friend bool operator==(const Element& a, const Element& b) { return a.widget == b.widget; }

    std::string Name() const;

    bool HasClass(std::string_view name) const;
    void AddClass(std::string_view name) const { EnableClass(name, true); }
    void RemoveClass(std::string_view name) const { EnableClass(name, false); }
    void EnableClass(std::string_view name, bool enabled) const;
    std::vector<std::string> Classes() const;

    // "hidden" is the one visibility switch.
    void SetVisible(bool visible) const { EnableClass(Hidden, !visible); }
    bool IsHidden() const { return HasClass(Hidden); }
    // Neither it nor an ancestor is hidden, and it hangs below a panel's root.
    bool ShownInHierarchy() const;

    void SetEnabled(bool enabled) const;
    bool Enabled() const;

    // A tap: press and release inside the element (a button's click). The callback's exceptions
    // go to the platform log.
    void OnTap(std::function<void()> tapped) const;
    // Its size or position changed.
    void OnGeometryChanged(std::function<void()> changed) const;
    // Touches pass through to what lies below.
    void SetIgnoreTouches(bool ignore) const;

    // Children, in order. Append moves `child` to the end of this element (its layout, when it
    // has one); RemoveAllChildren takes them out of the tree and deletes them soon after, so a
    // child's own callback may remove it.
    void Append(const Element& child) const;
    void RemoveAllChildren() const;
    std::vector<Element> Children() const;

    // A cover picture behind the children: filling the element, cropped, never stretched. An
    // empty image removes it.
    void SetBackgroundImage(const QImage& image) const;

    // Moves the element off its laid-out place without changing the layout (the pull's slide).
    void SetTranslation(QPointF offset) const;
    QPointF Translation() const;
    void SetOpacity(float opacity) const;
    float Opacity() const;
    // Padding added to the document's own margins of the element (the safe-area insets).
    void SetPadding(QMarginsF padding) const;
    QMarginsF Padding() const;
    // A fixed height in units (the pull's hint).
    void SetHeight(float height) const;

    // The element's rectangle in the panel's coordinates (the window's, origin top left).
    QRectF WorldRect() const;

    // Whether a widget is of this kind (every widget is an element).
    static bool Matches(const QWidget*) { return true; }

protected:
    QWidget* widget = nullptr;
};

// Elements with a text: labels, buttons, text fields. SetText writes only when the text differs,
// so refreshing every frame costs nothing while nothing changes.
//
// Texts come from riders and servers (names): a label shows its text as it is, never as markup,
// unless its page made it a rich-text label on purpose (Qt::RichText).
class Label : public Element {
public:
    static constexpr const char* KindName = "label";
    // Labels of this class in a layout document end in "..." when their one line is too long.
    static constexpr const char* Elide = "elide";
    using Element::Element;
    void SetText(std::string_view text) const;
    // The whole text, also while the label shows it shortened.
    std::string Text() const;
    // From now on a text too long for the label's width ends in "..." (one line, the whole text
    // as its tooltip) instead of widening the label or being cut.
    void ElideToWidth() const;
    static bool Matches(const QWidget* widget);
    QLabel* Widget() const;
};

class Button : public Element {
public:
    static constexpr const char* KindName = "button";
    using Element::Element;
    void SetText(std::string_view text) const;
    std::string Text() const;
    static bool Matches(const QWidget* widget);
    QPushButton* Widget() const;
};

class TextField : public Element {
public:
    static constexpr const char* KindName = "text field";
    using Element::Element;
    void SetText(std::string_view text) const;
    std::string Text() const;
    void SetPlaceholder(std::string_view text) const;
    void SetMasked(bool masked) const;
    // Asks for the email-address keyboard.
    void SetEmailInput() const;
    // Each edit, with the new text.
    void OnChange(std::function<void(const std::string&)> changed) const;
    static bool Matches(const QWidget* widget);
    QLineEdit* Widget() const;
};

class DropDown : public Element {
public:
    static constexpr const char* KindName = "drop-down field";
    using Element::Element;
    // Replaces the choices; raises no change. The value stays when it is still a choice.
    void SetChoices(const std::vector<std::string>& choices) const;
    std::vector<std::string> Choices() const;
    std::string Value() const;
    // Raises the change when the value differs; a value that is no choice selects nothing.
    void SetValue(std::string_view value) const;
    void SetValueWithoutNotify(std::string_view value) const;
    // Each change of the value, by the rider or SetValue.
    void OnChange(std::function<void(const std::string&)> changed) const;
    static bool Matches(const QWidget* widget);
    QComboBox* Widget() const;
};

class FoldoutElement : public Element {
public:
    static constexpr const char* KindName = "foldout";
    using Element::Element;
    void SetTitle(std::string_view title) const;
    std::string Title() const;
    bool IsOpen() const;
    void SetOpen(bool open) const;
    // Opened or closed, by the rider or SetOpen.
    void OnToggle(std::function<void(bool)> toggled) const;
    // Where its children go.
    Element Content() const;
    static bool Matches(const QWidget* widget);
    Foldout* Widget() const;
};

class ScrollView : public Element {
public:
    static constexpr const char* KindName = "scroll view";
    using Element::Element;
    float VerticalOffset() const;
    void SetVerticalOffset(float offset) const;
    // The scrolled content: where its children go.
    Element Content() const;
    static bool Matches(const QWidget* widget);
    QScrollArea* Widget() const;
};

// A tooltip that shows `text` as it is, also when it looks like markup.
QString PlainToolTip(const QString& text);

// A lookup that found nothing: "<owner>: no <kind> named '<name>'".
class ElementNotFound : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The first element of `Kind` below `root` (depth first, in document order) named `name`; throws
// ElementNotFound with `owner` (the page's class name) otherwise.
QWidget* FindWidget(const QWidget* root, std::string_view name, bool (*matches)(const QWidget*));
template <typename Kind>
Kind Find(const Element& root, std::string_view name, std::string_view owner) {
    QWidget* found = root ? FindWidget(root.Widget(), name, &Kind::Matches) : nullptr;
    if (!found) {
        throw ElementNotFound(std::string(owner) + ": no " + Kind::KindName + " named '" + std::string(name) + "'");
    }
    return Kind(found);
}

}  // namespace platform::ui

/*
 * Gives the UI code small handles over Qt widgets: text, style classes, visibility, padding,
 * translation, opacity, taps and lookup by name. What a handle sets is stored with the widget
 * rather than in the handle, as a Qt property, a named child object or an entry in the class
 * table, so several handles to one widget agree. Most setters compare with the present state
 * first, which makes a refresh on each frame cheap. Calls through a null handle do nothing or
 * return an empty value. User callbacks run from Qt signals or event filters, through one wrapper
 * that logs what they throw.
 */
#include "platform/ui/Element.h"

#include <QComboBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "platform/Log.h"
#include "platform/ui/Foldout.h"
#include "platform/ui/Panel.h"

namespace platform::ui {

namespace {

// The theme's selectors read the class property. The two after it let SetPadding remember, on the
// widget itself, the margins it started from and the padding last asked for.
const char* const ClassProperty = "class";
const char* const BaseMarginsProperty = "cadro-base-margins";
const char* const PaddingProperty = "cadro-padding";

// The length is passed along because a string_view need not end in a zero byte.
QString ToQt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string FromQt(const QString& text) { return text.toStdString(); }

// Callbacks from Qt must not throw back into it.
template <typename F, typename... Args>
void Guarded(const F& call, const char* what, Args&&... args) {
    // An exception ends here as a log entry carrying `what`. The rest of that callback is lost,
    // but Qt's delivery of the event or signal goes on.
    try {
        call(std::forward<Args>(args)...);
    } catch (...) {
        LogCurrentException(what);
    }
}

// Each element's classes, read from its `class` property once and kept here, so that asking and
// unchanged toggles (every frame, on many elements) cost a hash lookup, not a property lookup.
// The property is written on each real change, for the theme. Main thread only.
using ClassList = std::vector<std::string>;
// Keys are bare addresses, so an entry must go when its widget does: a later widget at the same
// address would otherwise inherit the old one's classes.
std::unordered_map<const QWidget*, ClassList>& ClassTable() {
    static std::unordered_map<const QWidget*, ClassList> table;
    return table;
}

// The returned reference stays good while other widgets are added, since an unordered_map does not
// move its elements on a rehash. It ends when the widget is destroyed.
ClassList& ClassesOf(QWidget* widget) {
    auto [entry, added] = ClassTable().try_emplace(widget);
    if (added) {
        // This is the only read of the property. A class written straight to the property after
        // this point goes unnoticed, so changes have to go through EnableClass.
        for (const QString& name : widget->property(ClassProperty).toStringList())
            entry->second.push_back(FromQt(name));
        // By the time destroyed is emitted the QWidget part is already gone. The lambda uses the
        // pointer only as a key and must not call anything on it.
        QObject::connect(widget, &QObject::destroyed, [widget] { ClassTable().erase(widget); });
    }
    return entry->second;
}

bool Contains(const ClassList& classes, std::string_view name) {
    return std::find(classes.begin(), classes.end(), name) != classes.end();
}

// Qt does not re-evaluate style sheet selectors when a dynamic property changes; unpolish followed
// by polish makes it do so. Descendants need the same when a rule reaches them through this
// widget's class, and that costs a walk over the whole subtree, so the caller decides.
void Restyle(QWidget* widget, bool descendants) {
    QStyle* style = widget->style();
    style->unpolish(widget);
    style->polish(widget);
    if (descendants) {
        for (QWidget* child : widget->findChildren<QWidget*>()) {
            child->style()->unpolish(child);
            child->style()->polish(child);
        }
    }
    widget->update();
}

// A press and a release inside the widget.
class TapFilter final : public QObject {
public:
    // The widget is the filter's parent, so the filter and the callback it holds are freed with
    // the widget.
    TapFilter(QWidget* widget, std::function<void()> tapped) : QObject(widget), tapped(std::move(tapped)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::MouseButtonPress) {
            // A press of another button resets the flag. Left down, right down, left up is
            // therefore no tap: the second press sets `pressed` to false and the release passes
            // through untouched.
            pressed = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
            // Accepting and swallowing the press keeps it from travelling up to a parent, which
            // might have a tap handler of its own.
            if (pressed) event->accept();
            return pressed;
        }
        if (event->type() == QEvent::MouseButtonRelease && pressed) {
            pressed = false;
            const auto* release = static_cast<QMouseEvent*>(event);
            // Only the release point counts, so a pointer that leaves and comes back still taps.
            // Enabled is asked here, at the release, so a widget disabled while held down does not
            // fire.
            if (widget->rect().contains(release->position().toPoint()) && widget->isEnabled()) {
                Guarded(tapped, "tap handler");
            }
            return true;
        }
        return false;
    }

private:
    std::function<void()> tapped;
    bool pressed = false;
};

// Reports moves and resizes of the widget and lets the event go on to it. Like TapFilter, it is
// owned by the widget.
class GeometryFilter final : public QObject {
public:
    GeometryFilter(QWidget* widget, std::function<void()> changed) : QObject(widget), changed(std::move(changed)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move) Guarded(changed, "geometry handler");
        return false;
    }

private:
    std::function<void()> changed;
};

// Keeps a widget `offset` away from where its layout puts it: a move that is not ours is the
// layout's new place.
class Offsetter final : public QObject {
public:
    explicit Offsetter(QWidget* widget) : QObject(widget), widget(widget), base(widget->pos()) {
        // SetTranslation and Translation find this object again by its name among the widget's
        // direct children, so there is one per widget.
        setObjectName("cadro-translation");
        widget->installEventFilter(this);
    }
    void Set(QPoint value) {
        offset = value;
        Place();
    }
    QPoint Offset() const { return offset; }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Example: base (10,20) and offset (0,5) put the widget at (10,25). The layout then moves
        // it to (10,40), which is not (10,25), so base becomes (10,40) and Place moves it to
        // (10,45). The position test is needed besides `moving`, because Qt holds back the Move
        // event of a hidden widget until it is shown, when `moving` is long false again.
        if (event->type() == QEvent::Move && !moving && widget->pos() != base + offset) {
            base = widget->pos();
            if (!offset.isNull()) Place();
        }
        return false;
    }

private:
    void Place() {
        // move() can deliver its Move event before it returns. Without the flag the filter could
        // take our own step for a new place from the layout.
        moving = true;
        widget->move(base + offset);
        moving = false;
    }

    QWidget* widget;
    QPoint base;
    QPoint offset;
    bool moving = false;
};

// The cover picture: the lowest child, filling its parent, cropped to the parent's shape.
class CoverLayer final : public QWidget {
public:
    // The layer is in no layout, so it follows its parent's size through the event filter. It
    // ignores the mouse so that clicks reach the parent, and needs show() because a child added to
    // a visible parent starts hidden.
    explicit CoverLayer(QWidget* parent) : QWidget(parent) {
        setObjectName("cadro-cover");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        parent->installEventFilter(this);
        setGeometry(parent->rect());
        lower();
        show();
    }
    void SetImage(const QImage& value) {
        image = value;
        update();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return false;
    }
    void paintEvent(QPaintEvent*) override {
        // An empty image or area would lead to a division by zero below.
        if (image.isNull() || width() <= 0 || height() <= 0) return;
        // The larger ratio makes the image cover both directions, and the overflow is cut equally
        // on both sides. Example: a 400x400 image in a 200x100 widget has ratios 0.5 and 0.25, so
        // the scale is 0.5, the visible part is 400x200 image pixels, and it starts at (0,100).
        const double scale = std::max(double(width()) / image.width(), double(height()) / image.height());
        const QSizeF shown(width() / scale, height() / scale);
        const QRectF source(QPointF((image.width() - shown.width()) / 2, (image.height() - shown.height()) / 2), shown);
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(rect()), image, source);
    }

private:
    QImage image;
};

// A label's whole text, shown shortened to the label's width.
class Elider final : public QObject {
public:
    // `whole` is taken from the label before Show first shortens it; from then on the label's own
    // text may be the cut one.
    explicit Elider(QLabel* label) : QObject(label), label(label), whole(label->text()) {
        setObjectName(Name);
        label->setWordWrap(false);
        // Its text no longer decides how wide the label must be.
        label->setMinimumWidth(1);
        label->setSizePolicy(QSizePolicy::Ignored, label->sizePolicy().verticalPolicy());
        label->installEventFilter(this);
        Show();
    }
    static constexpr const char* Name = "cadro-elide";
    // The class has no Q_OBJECT, so by type findChild would accept any QObject child. The name is
    // what singles out the elider, and no other direct child may carry it.
    static Elider* Of(const QWidget* widget) {
        return widget ? widget->findChild<Elider*>(Name, Qt::FindDirectChildrenOnly) : nullptr;
    }
    const QString& Whole() const { return whole; }
    void SetWhole(const QString& text) {
        // Compared with the whole text, not with what the label shows, so a shortened label given
        // the same text again is left alone.
        if (text == whole) return;
        whole = text;
        Show();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // These are the events that can change how much text fits: the width, the font, or a style
        // that sets either.
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange ||
            event->type() == QEvent::StyleChange) {
            Show();
        }
        return false;
    }

private:
    void Show() {
        // An indent of -1 means Qt picks one and counts as 0 here. Example: 100 wide with indent 4
        // leaves 92; with indent -1 it leaves 100.
        const int room = label->contentsRect().width() - 2 * std::max(0, label->indent());
        const QString shown = label->fontMetrics().elidedText(whole, Qt::ElideRight, std::max(0, room));
        if (shown != label->text()) label->setText(shown);
        // The tooltip carries the whole text only while it is cut, and is emptied once it fits. A
        // tooltip set on the label by other code is therefore replaced.
        const QString tip = shown == whole ? QString() : PlainToolTip(whole);
        if (label->toolTip() != tip) label->setToolTip(tip);
    }

    QLabel* label;
    QString whole;
};

}  // namespace

// --- Element ---

std::string Element::Name() const { return widget ? FromQt(widget->objectName()) : std::string(); }

bool Element::HasClass(std::string_view name) const { return widget && Contains(ClassesOf(widget), name); }

std::vector<std::string> Element::Classes() const { return widget ? ClassesOf(widget) : std::vector<std::string>(); }

// Keeps three things in step: the cached list, the property the theme reads, and the widget's
// look. An unchanged class returns before any of them is touched, so repeating a call costs a
// lookup.
void Element::EnableClass(std::string_view name, bool enabled) const {
    if (!widget) return;
    ClassList& classes = ClassesOf(widget);
    if (Contains(classes, name) == enabled) return;
    if (enabled) {
        classes.emplace_back(name);
    } else {
        std::erase(classes, name);
    }
    QStringList property;
    property.reserve(static_cast<qsizetype>(classes.size()));
    for (const std::string& each : classes) property.append(QString::fromStdString(each));
    widget->setProperty(ClassProperty, property);
    // Hidden acts on visibility directly and returns before Restyle, so theme rules are not
    // re-evaluated for this class.
    if (name == Hidden) {
        // A window of its own is never opened by this; Append shows it where it lands.
        if (enabled) {
            widget->hide();
        } else if (widget->parentWidget()) {
            widget->show();
        }
        return;
    }
    // Panel knows which classes the theme uses to style things further down; for the others the
    // walk over descendants is spared.
    Restyle(widget, Panel::RestylesDescendants(ToQt(name)));
}

// Checks the explicit hidden flag on each step from the widget up to and including the panel's
// root. Anything above the root is not considered, and a widget outside a panel counts as not
// shown.
bool Element::ShownInHierarchy() const {
    for (const QWidget* at = widget; at; at = at->parentWidget()) {
        if (at->isHidden()) return false;
        if (Panel::IsRoot(at)) return true;
    }
    return false;
}

void Element::SetEnabled(bool enabled) const {
    if (widget && widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

bool Element::Enabled() const { return widget && widget->isEnabled(); }

// A push button reports through clicked, which also covers the keyboard; other widgets get a
// filter. Several handlers on a button all run. On another widget the filter installed last sees
// the left press first and swallows it, so the latest handler is the one that runs.
void Element::OnTap(std::function<void()> tapped) const {
    if (auto* button = qobject_cast<QPushButton*>(widget)) {
        QObject::connect(button, &QPushButton::clicked, button,
                         [tapped = std::move(tapped)] { Guarded(tapped, "tap handler"); });
    } else if (widget) {
        new TapFilter(widget, std::move(tapped));
    }
}

void Element::OnGeometryChanged(std::function<void()> changed) const {
    if (widget) new GeometryFilter(widget, std::move(changed));
}

// Qt applies this attribute to the widget's children as well: the mouse passes through the whole
// subtree.
void Element::SetIgnoreTouches(bool ignore) const {
    if (widget) widget->setAttribute(Qt::WA_TransparentForMouseEvents, ignore);
}

void Element::Append(const Element& child) const {
    if (!widget || !child) return;
    QWidget* added = child.Widget();
    // An element without a layout becomes a plain column with no margins or spacing, so appending
    // adds no space of its own.
    if (!widget->layout()) {
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
    }
    QLayout* layout = widget->layout();
    if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
        grid->addWidget(added, 0, 0);  // a stack: each child fills the element
    } else {
        layout->addWidget(added);
    }
    // Raising puts the child on top in a stack and last in the parent's child list, the order in
    // which Children reports it.
    added->raise();
    // Qt hides a widget when it gets a new parent, so it has to be shown explicitly, unless its
    // hidden class says otherwise.
    added->setVisible(!child.IsHidden());
}

void Element::RemoveAllChildren() const {
    if (!widget) return;
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->objectName() == "cadro-cover") continue;
        child->hide();
        // Detaching at once makes Children and lookups forget the child right away. Deletion waits
        // for the event loop, so a child may be removed from within its own handler.
        child->setParent(nullptr);
        child->deleteLater();
    }
}

std::vector<Element> Element::Children() const {
    std::vector<Element> children;
    if (!widget) return children;
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->objectName() != "cadro-cover") children.emplace_back(child);
    }
    return children;
}

// A null image removes the layer; otherwise an existing layer is reused. The cast relies on the
// name: no other direct child may be called "cadro-cover".
void Element::SetBackgroundImage(const QImage& image) const {
    if (!widget) return;
    auto* cover = static_cast<CoverLayer*>(widget->findChild<QWidget*>("cadro-cover", Qt::FindDirectChildrenOnly));
    if (image.isNull()) {
        delete cover;
        return;
    }
    if (!cover) cover = new CoverLayer(widget);
    cover->SetImage(image);
}

void Element::SetTranslation(QPointF offset) const {
    if (!widget) return;
    const QPoint rounded = offset.toPoint();
    auto* translation =
        static_cast<Offsetter*>(widget->findChild<QObject*>("cadro-translation", Qt::FindDirectChildrenOnly));
    if (!translation) {
        // An offset that rounds to zero, such as (0.4, -0.3), creates nothing on a widget that was
        // never moved. Once made, the Offsetter stays, and a zero offset puts the widget back at
        // its base.
        if (rounded.isNull()) return;
        translation = new Offsetter(widget);
    }
    if (translation->Offset() != rounded) translation->Set(rounded);
}

// Returns the offset in whole pixels as applied, not the fraction passed in: (10.6, 0.2) comes
// back as (11, 0).
QPointF Element::Translation() const {
    if (!widget) return {};
    auto* translation =
        static_cast<Offsetter*>(widget->findChild<QObject*>("cadro-translation", Qt::FindDirectChildrenOnly));
    return translation ? QPointF(translation->Offset()) : QPointF();
}

void Element::SetOpacity(float opacity) const {
    if (!widget) return;
    opacity = std::clamp(opacity, 0.0f, 1.0f);
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (opacity >= 1) {
        if (effect) widget->setGraphicsEffect(nullptr);  // drawing without an effect is cheaper
        return;
    }
    if (!effect) {
        // The widget owns its effect and deletes the old one when it is replaced or set to null,
        // so nothing is freed here.
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    // The tolerance spares a repaint for changes too small to see and absorbs the difference
    // between float and double.
    if (std::abs(effect->opacity() - opacity) > 1e-4) effect->setOpacity(opacity);
}

float Element::Opacity() const {
    auto* effect = widget ? qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect()) : nullptr;
    return effect ? static_cast<float>(effect->opacity()) : 1.0f;
}

void Element::SetPadding(QMarginsF padding) const {
    if (!widget) return;
    if (widget->property(PaddingProperty).value<QMarginsF>() == padding &&
        widget->property(PaddingProperty).isValid()) {
        return;
    }
    QLayout* layout = widget->layout();
    // The original margins are recorded once, and padding is added to them rather than to the
    // current ones, so calls do not pile up. Example: base 8 with padding 24 gives 32; padding 10
    // afterwards gives 18, not 42.
    if (!widget->property(BaseMarginsProperty).isValid()) {
        widget->setProperty(BaseMarginsProperty,
                            QVariant::fromValue(layout ? layout->contentsMargins() : widget->contentsMargins()));
    }
    const QMargins base = widget->property(BaseMarginsProperty).value<QMargins>();
    const QMargins margins = base + padding.toMargins();
    widget->setProperty(PaddingProperty, QVariant::fromValue(padding));
    if (layout) {
        layout->setContentsMargins(margins);
    } else {
        widget->setContentsMargins(margins);
    }
}

// Returns the padding as it was given, before rounding and without the base margins; zero if it
// was never set.
QMarginsF Element::Padding() const {
    return widget ? widget->property(PaddingProperty).value<QMarginsF>() : QMarginsF();
}

// Fixes both the minimum and the maximum, so the layout can neither stretch nor shrink the widget.
// Halves round up (10.5 gives 11) and negative heights become 0.
void Element::SetHeight(float height) const {
    if (!widget) return;
    const int rounded = std::max(0, static_cast<int>(std::lround(height)));
    if (widget->minimumHeight() != rounded || widget->maximumHeight() != rounded) widget->setFixedHeight(rounded);
}

// The position is relative to the panel's root, or to the topmost ancestor for a widget outside a
// panel. The root itself therefore starts at (0,0).
QRectF Element::WorldRect() const {
    if (!widget) return {};
    const QWidget* top = widget;
    while (top->parentWidget() && !Panel::IsRoot(top)) top = top->parentWidget();
    return QRectF(QPointF(widget->mapTo(top, QPoint(0, 0))), QSizeF(widget->size()));
}

// --- Texts ---

namespace {
// Shared by labels, buttons and text fields. The null test here is what lets their SetText skip
// one.
template <typename W>
void WriteText(W* widget, std::string_view text) {
    if (!widget) return;
    // Compared in place, so that an unchanged text allocates nothing; ASCII (most texts) compares
    // fastest as Latin-1.
    const QString shown = widget->text();
    const auto size = static_cast<qsizetype>(text.size());
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // For ASCII the byte count equals the number of QChars, so a different length settles it at
    // once. With other characters the counts differ even for equal texts, so the contents are
    // compared.
    const bool same = ascii ? shown.size() == size && shown == QLatin1StringView(text.data(), size)
                            : QAnyStringView::equal(shown, QUtf8StringView(text.data(), size));
    // In a QLineEdit, setText moves the cursor to the end and clears the selection and undo
    // history. Skipping equal text keeps a refresh from disturbing someone who is typing.
    if (!same) widget->setText(ToQt(text));
}
}  // namespace

bool Label::Matches(const QWidget* widget) { return qobject_cast<const QLabel*>(widget) != nullptr; }
// The cast is unchecked, here and in the other handle types: the wrapped widget must be one for
// which Matches holds, or null.
QLabel* Label::Widget() const { return static_cast<QLabel*>(widget); }
void Label::SetText(std::string_view text) const {
    // Under AutoText, Qt would interpret a text that looks like markup. A label explicitly set to
    // rich text keeps its format.
    if (widget && Widget()->textFormat() == Qt::AutoText) Widget()->setTextFormat(Qt::PlainText);
    if (Elider* elider = Elider::Of(widget)) {
        // Compared in place: a per-frame refresh of an unchanged text allocates nothing.
        const QUtf8StringView given(text.data(), static_cast<qsizetype>(text.size()));
        if (!QAnyStringView::equal(elider->Whole(), given)) elider->SetWhole(ToQt(text));
    } else {
        WriteText(Widget(), text);
    }
}
std::string Label::Text() const {
    // An elided label's own text may end in an ellipsis, so the elider's full text is the one to
    // return.
    if (const Elider* elider = Elider::Of(widget)) return FromQt(elider->Whole());
    return widget ? FromQt(Widget()->text()) : std::string();
}
void Label::ElideToWidth() const {
    if (!widget || Elider::Of(widget)) return;
    // The format is fixed before the Elider writes to the label in its constructor. A second call
    // has already returned above, so a label gets one elider.
    if (Widget()->textFormat() == Qt::AutoText) Widget()->setTextFormat(Qt::PlainText);
    new Elider(Widget());
}

bool Button::Matches(const QWidget* widget) { return qobject_cast<const QPushButton*>(widget) != nullptr; }
QPushButton* Button::Widget() const { return static_cast<QPushButton*>(widget); }
void Button::SetText(std::string_view text) const { WriteText(Widget(), text); }
std::string Button::Text() const { return widget ? FromQt(Widget()->text()) : std::string(); }

bool TextField::Matches(const QWidget* widget) { return qobject_cast<const QLineEdit*>(widget) != nullptr; }
QLineEdit* TextField::Widget() const { return static_cast<QLineEdit*>(widget); }
void TextField::SetText(std::string_view text) const { WriteText(Widget(), text); }
std::string TextField::Text() const { return widget ? FromQt(Widget()->text()) : std::string(); }

void TextField::SetPlaceholder(std::string_view text) const {
    if (widget && Widget()->placeholderText() != ToQt(text)) Widget()->setPlaceholderText(ToQt(text));
}

void TextField::SetMasked(bool masked) const {
    if (widget) Widget()->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

// These are hints to on-screen keyboards and input methods; they do not check what is entered.
void TextField::SetEmailInput() const {
    if (widget)
        Widget()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
}

// textChanged also fires when code changes the text, so SetText with a different text runs these
// handlers too.
void TextField::OnChange(std::function<void(const std::string&)> changed) const {
    if (!widget) return;
    QObject::connect(Widget(), &QLineEdit::textChanged, Widget(), [changed = std::move(changed)](const QString& text) {
        Guarded(changed, "change handler", FromQt(text));
    });
}

// --- DropDown ---

bool DropDown::Matches(const QWidget* widget) { return qobject_cast<const QComboBox*>(widget) != nullptr; }
QComboBox* DropDown::Widget() const { return static_cast<QComboBox*>(widget); }

// Keeps the selected text, not its index, and does so without notifying. Example: with B selected
// in A, B, the new list B, C selects index 0 and the value stays B. With C, D nothing is selected
// and Value becomes empty, and OnChange handlers are not told.
void DropDown::SetChoices(const std::vector<std::string>& choices) const {
    if (!widget || Choices() == choices) return;
    const QString value = Widget()->currentText();
    const QSignalBlocker quiet(Widget());
    Widget()->clear();
    for (const auto& choice : choices) Widget()->addItem(ToQt(choice));
    Widget()->setCurrentIndex(Widget()->findText(value));
}

std::vector<std::string> DropDown::Choices() const {
    std::vector<std::string> choices;
    if (!widget) return choices;
    for (int i = 0; i < Widget()->count(); ++i) choices.push_back(FromQt(Widget()->itemText(i)));
    return choices;
}

std::string DropDown::Value() const { return widget ? FromQt(Widget()->currentText()) : std::string(); }

void DropDown::SetValue(std::string_view value) const {
    // A text that is not among the choices gives index -1, which clears the selection. Handlers
    // run only if the index really changes.
    if (widget) Widget()->setCurrentIndex(Widget()->findText(ToQt(value)));
}

void DropDown::SetValueWithoutNotify(std::string_view value) const {
    if (!widget) return;
    // Signals are blocked until the end of the function, so OnChange handlers do not take this for
    // a choice of the user.
    const QSignalBlocker quiet(Widget());
    Widget()->setCurrentIndex(Widget()->findText(ToQt(value)));
}

void DropDown::OnChange(std::function<void(const std::string&)> changed) const {
    if (!widget) return;
    QComboBox* box = Widget();
    // The box is both the connection's context and the captured pointer, so the handler cannot
    // outlive it. When the selection is cleared the handler gets an empty string.
    QObject::connect(box, &QComboBox::currentIndexChanged, box, [box, changed = std::move(changed)](int) {
        Guarded(changed, "change handler", FromQt(box->currentText()));
    });
}

// --- Foldout ---

bool FoldoutElement::Matches(const QWidget* widget) { return qobject_cast<const Foldout*>(widget) != nullptr; }
Foldout* FoldoutElement::Widget() const { return static_cast<Foldout*>(widget); }

void FoldoutElement::SetTitle(std::string_view title) const {
    if (widget && Widget()->Title() != ToQt(title)) Widget()->SetTitle(ToQt(title));
}
std::string FoldoutElement::Title() const { return widget ? FromQt(Widget()->Title()) : std::string(); }
bool FoldoutElement::IsOpen() const { return widget && Widget()->IsOpen(); }
void FoldoutElement::SetOpen(bool open) const {
    if (widget) Widget()->SetOpen(open);
}
void FoldoutElement::OnToggle(std::function<void(bool)> toggled) const {
    if (!widget) return;
    QObject::connect(Widget(), &Foldout::Toggled, Widget(),
                     [toggled = std::move(toggled)](bool open) { Guarded(toggled, "toggle handler", open); });
}
Element FoldoutElement::Content() const { return Element(widget ? Widget()->Content() : nullptr); }

// --- ScrollView ---

bool ScrollView::Matches(const QWidget* widget) { return qobject_cast<const QScrollArea*>(widget) != nullptr; }
QScrollArea* ScrollView::Widget() const { return static_cast<QScrollArea*>(widget); }
float ScrollView::VerticalOffset() const {
    return widget ? static_cast<float>(Widget()->verticalScrollBar()->value()) : 0.0f;
}
void ScrollView::SetVerticalOffset(float offset) const {
    // Qt clamps the value to the scroll bar's range. That range follows the laid-out content, so
    // an offset set before new content has its size may be cut short.
    if (widget) Widget()->verticalScrollBar()->setValue(static_cast<int>(std::lround(offset)));
}
Element ScrollView::Content() const { return Element(widget ? Widget()->widget() : nullptr); }

// Lets a text such as "<b>x</b>" appear with its tags as written. Ordinary text is returned
// unchanged.
QString PlainToolTip(const QString& text) {
    // Qt shows a tooltip that might be rich text as rich text: such a one goes escaped.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

// --- Lookup ---

QWidget* FindWidget(const QWidget* root, std::string_view name, bool (*matches)(const QWidget*)) {
    // findChildren walks depth first in child order: the document's order.
    for (QWidget* candidate : root->findChildren<QWidget*>(ToQt(name))) {
        // Names need not be unique: a widget with the right name but another type is passed over,
        // and the first that fits wins. The root itself is not a candidate and must not be null.
        if (matches(candidate)) return candidate;
    }
    return nullptr;
}

}  // namespace platform::ui

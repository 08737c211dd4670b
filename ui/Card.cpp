#include "ui/Card.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QWidget>
#include <cmath>

#include "platform/desktop/QtImageDecoder.h"
#include "trails/TrailEntry.h"

namespace cadro {

namespace {

using namespace platform::ui;

}  // namespace

// Keeps the cover at 9/16 of its width (the card too: a button's size ignores what is inside it)
// and draws the picture at the cover's size, clipped to the rounded corners, since the toolkit's
// cover layer crops but cannot round.
class CoverFit final : public QObject {
public:
    static constexpr const char* Name = "cadro-cover-fit";

    CoverFit(QWidget* cover, QWidget* card) : QObject(cover), cover(cover), card(card) {
        setObjectName(Name);
        cover->installEventFilter(this);
    }

    void SetImage(std::shared_ptr<const platform::Image> given) {
        if (given == image) return;
        image = std::move(given);
        drawn = QSize();
        Draw();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            // Not from inside the resize: the cover's other watchers (its picture layer) would
            // miss the size that follows, on a widget still being shown.
            if (!Fits() && !fitQueued) {
                fitQueued = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        fitQueued = false;
                        Fit();
                    },
                    Qt::QueuedConnection);
            }
            Draw();
        }
        return false;
    }

public:
    // The theme's polish may reset the card's sizes after the resize that set them (the first show
    // of a screen whose cards were made while it was hidden): the tab checks each frame too.
    void Fit() {
        if (Fits()) return;
        const int height = HomeTab::Card::CoverHeight(cover->width());
        cover->setFixedHeight(height);
        card->setFixedHeight(height);
    }
    bool Fits() const {
        const int height = HomeTab::Card::CoverHeight(cover->width());
        return height <= 0 || (cover->minimumHeight() == height && cover->maximumHeight() == height &&
                               card->minimumHeight() == height && card->maximumHeight() == height);
    }

private:

private:
    void Draw() {
        const auto* picture = dynamic_cast<const platform::desktop::QtImage*>(image.get());
        Element(cover).EnableClass("trail-cover--empty", !picture || picture->Get().isNull());
        if (!picture || picture->Get().isNull()) {
            if (!drawn.isEmpty() || !image) Element(cover).SetBackgroundImage(QImage());
            drawn = QSize();
            return;
        }
        const QSize size = cover->size();
        if (size.isEmpty() || size == drawn) return;
        drawn = size;
        const qreal ratio = cover->devicePixelRatioF();
        QImage rounded(size * ratio, QImage::Format_ARGB32_Premultiplied);
        rounded.setDevicePixelRatio(ratio);
        rounded.fill(Qt::transparent);
        const QImage& source = picture->Get();
        // Fill the cover, cropped to its shape, never stretched.
        const double scale = std::max(double(size.width()) / source.width(), double(size.height()) / source.height());
        const QSizeF part(size.width() / scale, size.height() / scale);
        const QRectF from(QPointF((source.width() - part.width()) / 2, (source.height() - part.height()) / 2), part);
        QPainter painter(&rounded);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), HomeTab::Card::CoverRadius,
                            HomeTab::Card::CoverRadius);
        painter.setClipPath(clip);
        painter.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), source, from);
        painter.end();
        Element(cover).SetBackgroundImage(rounded);
    }

    QWidget* cover;
    QWidget* card;
    std::shared_ptr<const platform::Image> image;
    QSize drawn;  // the size the picture was drawn at; empty when none is shown
    bool fitQueued = false;
};

namespace {

// On a narrow card the download state wins: the video's label gives way while the two badges do
// not fit side by side, rather than either being cut.
class BadgeFit final : public QObject {
public:
    BadgeFit(QWidget* badges, Label label, Label status)
        : QObject(badges), badges(badges), label(label), status(status) {
        badges->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize) Fit();
        return false;
    }

private:
    void Fit() {
        const int spacing = badges->layout() ? badges->layout()->spacing() : 0;
        const int need = label.Widget()->sizeHint().width() + spacing + status.Widget()->sizeHint().width();
        const bool fits = status.IsHidden() || need <= badges->contentsRect().width();
        label.SetVisible(fits && !label.Widget()->text().isEmpty());
    }

    QWidget* badges;
    Label label;
    Label status;
};

// The classes go on as the layout documents carry them, before the toolkit first reads them: a
// class added later restyles the element, which 200 cards of a dozen elements cannot afford.
template <typename Kind>
Kind New(QWidget* parent, std::initializer_list<const char*> classes) {
    QWidget* widget = nullptr;
    if constexpr (std::is_same_v<Kind, Label>) {
        widget = new QLabel(parent);
    } else if constexpr (std::is_same_v<Kind, Button>) {
        widget = new QPushButton(parent);
    } else {
        widget = new QWidget(parent);
    }
    QStringList names;
    for (const char* name : classes) names.append(QString::fromLatin1(name));
    widget->setProperty("class", names);
    return Kind(widget);
}

template <typename Layout>
Layout* Lay(const Element& owner, int margin, int spacing) {
    auto* layout = new Layout(owner.Widget());
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
    return layout;
}

// The layout documents' grid: 8 inside a card's pieces and between them.
constexpr int Inside = 8;

}  // namespace

int HomeTab::Card::CoverHeight(int width) { return static_cast<int>(std::nearbyint(width * 9.0 / 16.0)); }

HomeTab::Card HomeTab::Card::Make(std::shared_ptr<TrailEntry> trail, std::int32_t index, const Element& container) {
    Card card = Later(std::move(trail), index);
    card.MakeIn(container);
    return card;
}

HomeTab::Card HomeTab::Card::Later(std::shared_ptr<TrailEntry> trail, std::int32_t index) {
    Card card;
    card.Trail = std::move(trail);
    card.Index = index;
    return card;
}

void HomeTab::Card::MakeIn(const Element& container) {
    if (Made()) return;
    Card& card = *this;
    card.Cell = New<platform::ui::Element>(container.Widget(), {"trail-cell"});
    // Columns share the grid's width equally, whatever the texts.
    card.Cell.Widget()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* cellLayout = Lay<QVBoxLayout>(card.Cell, 0, Inside);

    card.Button = New<platform::ui::Button>(card.Cell.Widget(), {"trail-card"});
    card.Button.Widget()->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    auto* buttonLayout = Lay<QVBoxLayout>(card.Button, 0, 0);

    auto* coverFrame = new QFrame(card.Button.Widget());
    coverFrame->setProperty("class", QStringList{"trail-cover", "trail-cover--empty"});
    card.Cover = Element(coverFrame);
    coverFrame->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    coverFrame->setMinimumWidth(0);
    card.fit = new CoverFit(coverFrame, card.Button.Widget());
    auto* coverLayout = Lay<QVBoxLayout>(card.Cover, Inside, Inside);

    const Element badges = New<platform::ui::Element>(coverFrame, {"trail-badges"});
    auto* badgeLayout = Lay<QHBoxLayout>(badges, 0, Inside);
    card.Label = New<platform::ui::Label>(badges.Widget(), {"trail-badge"});
    card.Status = New<platform::ui::Label>(badges.Widget(), {"trail-badge", "trail-status", "hidden"});
    card.Status.Widget()->hide();
    badgeLayout->addWidget(card.Label.Widget());
    badgeLayout->addStretch(1);
    badgeLayout->addWidget(card.Status.Widget());
    new BadgeFit(badges.Widget(), card.Label, card.Status);
    coverLayout->addWidget(badges.Widget());
    coverLayout->addStretch(1);
    buttonLayout->addWidget(coverFrame);
    cellLayout->addWidget(card.Button.Widget());

    const Element titleRow = New<platform::ui::Element>(card.Cell.Widget(), {"trail-title-row"});
    auto* titleLayout = Lay<QHBoxLayout>(titleRow, 0, Inside);
    card.Name = New<platform::ui::Label>(titleRow.Widget(), {"trail-name"});
    card.Name.ElideToWidth();
    card.Cache = New<platform::ui::Button>(titleRow.Widget(), {"cache-btn"});
    titleLayout->addWidget(card.Name.Widget(), 1);
    titleLayout->addWidget(card.Cache.Widget(), 0, Qt::AlignVCenter);
    cellLayout->addWidget(titleRow.Widget());

    card.Meta = New<platform::ui::Label>(card.Cell.Widget(), {"trail-meta"});
    cellLayout->addWidget(card.Meta.Widget());

    Fill(Trail, Index);
}

void HomeTab::Card::Fill(std::shared_ptr<TrailEntry> trail, std::int32_t index) {
    Trail = std::move(trail);
    Index = index;
    if (!Made()) return;
    Label.SetText(Trail->BestLabel);
    Label.SetVisible(!Trail->BestLabel.empty());
    const std::string name = Trail->Name().value_or(Trail->Id());
    Name.SetText(name);
    // The cover is the card's button: a screen reader reads it by the trail's name, not its badge.
    Button.Widget()->setAccessibleName(QString::fromStdString(name));
    const std::string details = Trail->Details();
    Meta.SetText(details);
    Meta.SetVisible(!details.empty());
    SetCover(Trail->Cover);
}

void HomeTab::Card::FitCover() const {
    if (fit) fit->Fit();
}

void HomeTab::Card::SetCover(std::shared_ptr<const platform::Image> image) const {
    if (fit) fit->SetImage(std::move(image));
}

}  // namespace cadro

#include "ui/styled_widgets.h"

#include <QAbstractItemView>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>
#include <algorithm>

namespace {

enum class Relief { flat, raised, sunken };

// Takes an unmodified Space for the widget that has the keyboard before the
// window's shortcut can: true when `event` was that key's override.
bool claim_space(QEvent& event)
{
    if (event.type() != QEvent::ShortcutOverride)
        return false;
    const auto& key = static_cast<const QKeyEvent&>(event);
    if (key.key() != Qt::Key_Space || key.modifiers() != Qt::NoModifier)
        return false;
    event.accept();
    return true;
}

struct Shades {
    QColor light;
    QColor dark;
};

QColor mix(const QColor& base, const QColor& added, double share_of_added)
{
    auto mixed = [&](int from, int to) { return static_cast<int>(from + (to - from) * share_of_added + 0.5); };
    return QColor(mixed(base.red(), added.red()), mixed(base.green(), added.green()), mixed(base.blue(), added.blue()));
}

// The two bevel shades of a background. Darkening a very dark colour would
// give no edge at all, so such backgrounds get greys lighter than themselves.
Shades bevel_shades(const QColor& background)
{
    const int red = background.red(), green = background.green(), blue = background.blue();
    const double weighted = 0.5 * red * red + 1.0 * green * green + 0.28 * blue * blue;
    const QColor white(255, 255, 255);
    if (weighted < 0.05 * 255 * 255)
        return {mix(background, white, 0.5), mix(background, white, 0.25)};
    QColor dark(red * 6 / 10, green * 6 / 10, blue * 6 / 10);
    QColor brighter(std::min(255, red * 14 / 10), std::min(255, green * 14 / 10), std::min(255, blue * 14 / 10));
    QColor halfway = mix(background, white, 0.5);
    QColor light(std::max(brighter.red(), halfway.red()), std::max(brighter.green(), halfway.green()),
                 std::max(brighter.blue(), halfway.blue()));
    return {light, dark};
}

// The band: a ring of `band_px` just inside `outer`.
void paint_band(QPainter& painter, const QRect& outer, int band_px)
{
    if (band_px <= 0)
        return;
    QPainterPath ring;
    ring.addRect(outer);
    ring.addRect(outer.adjusted(band_px, band_px, -band_px, -band_px));
    ring.setFillRule(Qt::OddEvenFill);
    painter.fillPath(ring, highlight_band_colour());
}

// A bevel of `border_px` just inside `outer`: light above and left, dark
// below and right when raised; the other way round when sunken.
void paint_bevel(QPainter& painter, const QRect& outer, int border_px, const QColor& background, Relief relief)
{
    if (relief == Relief::flat || border_px <= 0)
        return;
    const Shades shades = bevel_shades(background);
    const QColor top_left = relief == Relief::raised ? shades.light : shades.dark;
    const QColor bottom_right = relief == Relief::raised ? shades.dark : shades.light;
    const qreal left = outer.x(), top = outer.y();
    const qreal right = left + outer.width(), bottom = top + outer.height();
    const qreal border = border_px;

    QPainterPath upper;
    upper.moveTo(left, top);
    upper.lineTo(right, top);
    upper.lineTo(right - border, top + border);
    upper.lineTo(left + border, top + border);
    upper.lineTo(left + border, bottom - border);
    upper.lineTo(left, bottom);
    upper.closeSubpath();
    QPainterPath lower;
    lower.moveTo(right, bottom);
    lower.lineTo(left, bottom);
    lower.lineTo(left + border, bottom - border);
    lower.lineTo(right - border, bottom - border);
    lower.lineTo(right - border, top + border);
    lower.lineTo(right, top);
    lower.closeSubpath();
    painter.fillPath(upper, top_left);
    painter.fillPath(lower, bottom_right);
}

// A framed widget's band, background and bevel in `outer`; returns the
// area left for its text, inside the padding.
QRect paint_frame(QPainter& painter, const QRect& outer, const WidgetStyle& style, Relief relief)
{
    const int band = style.band_px;
    const QRect inside_band = outer.adjusted(band, band, -band, -band);
    paint_band(painter, outer, band);
    painter.fillRect(inside_band, style.background);
    paint_bevel(painter, inside_band, style.border_px, style.background, relief);
    const int inset = style.border_px + text_pad_px;
    return inside_band.adjusted(inset, inset, -inset, -inset);
}

void set_colours(QWidget& widget, const WidgetStyle& style)
{
    QPalette palette = widget.palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        palette.setColor(role, style.background);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(role, style.foreground);
    widget.setPalette(palette);
    widget.setAutoFillBackground(true);
    widget.setFont(style.font);
}

// A text's natural size in `style`: the text plus, on each side, the border,
// the band and the padding.
QSize natural_text_size(const WidgetStyle& style, const QString& text)
{
    const QFontMetrics metrics(style.font);
    const int inset = style.border_px + style.band_px + text_pad_px;
    return {metrics.horizontalAdvance(text) + 2 * inset, metrics.height() + 2 * inset};
}

}  // namespace

QColor highlight_band_colour()
{
    return QColor(0xd9, 0xd9, 0xd9);
}

QColor disabled_text_colour()
{
    return QColor(0xa3, 0xa3, 0xa3);
}

QColor colour(std::string_view hex_or_name)
{
    return QColor(QString::fromUtf8(hex_or_name.data(), static_cast<qsizetype>(hex_or_name.size())));
}

// ---- labels

StyledLabel::StyledLabel(const QString& text, WidgetStyle style, QWidget* parent)
    : QLabel(text, parent), style_(std::move(style))
{
    apply_style();
}

StyledLabel::StyledLabel(const QPixmap& picture, WidgetStyle style, QWidget* parent)
    : QLabel(parent), style_(std::move(style))
{
    setPixmap(picture);
    apply_style();
}

void StyledLabel::apply_style()
{
    set_colours(*this, style_);
    setAlignment(Qt::AlignCenter);
    const int inset = style_.border_px + style_.band_px + (pixmap().isNull() ? text_pad_px : 0);
    setContentsMargins(inset, inset, inset, inset);
}

QSize StyledLabel::sizeHint() const
{
    const QPixmap picture = pixmap();
    if (picture.isNull())
        return natural_text_size(style_, text());
    const int frame = style_.border_px + style_.band_px;
    return picture.deviceIndependentSize().toSize() + QSize(2 * frame, 2 * frame);
}

void StyledLabel::set_text(const QString& text)
{
    setText(text);
    resize(sizeHint());
}

void StyledLabel::set_foreground(const QColor& foreground)
{
    style_.foreground = foreground;
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, foreground);
    colours.setColor(QPalette::Text, foreground);
    setPalette(colours);
}

void StyledLabel::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        paint_band(painter, rect(), style_.band_px);
    }
    QLabel::paintEvent(event);
}

// ---- buttons

StyledButton::StyledButton(const QString& text, WidgetStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style))
{
    setText(text);
    setFont(style_.font);
    // Reached with Tab, never by a click: a click leaves the keyboard where
    // it was, and no widget has it at start-up.
    setFocusPolicy(Qt::TabFocus);
}

bool StyledButton::event(QEvent* event)
{
    // Space clicks the button that has the keyboard, never also the window's
    // Space shortcut: one key press, one handler.
    if (claim_space(*event))
        return true;
    return QAbstractButton::event(event);
}

QSize StyledButton::sizeHint() const
{
    return natural_text_size(style_, text());
}

void StyledButton::set_text(const QString& text)
{
    setText(text);
    resize(sizeHint());
}

void StyledButton::set_background(const QColor& background)
{
    style_.background = background;
    update();
}

void StyledButton::set_foreground(const QColor& foreground)
{
    style_.foreground = foreground;
    update();
}

void StyledButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QRect text_area = paint_frame(painter, rect(), style_, isDown() ? Relief::sunken : Relief::raised);
    if (isDown())
        text_area.translate(1, 1);
    painter.setFont(style_.font);
    painter.setPen(isEnabled() ? style_.foreground : disabled_text_colour());
    painter.drawText(text_area, Qt::AlignCenter | Qt::TextDontClip, text());
    // The classic dotted ring inside the bevel shows which button has the keyboard.
    if (hasFocus()) {
        painter.setPen(QPen(style_.foreground, 1, Qt::DotLine));
        painter.drawRect(text_area.adjusted(0, 0, -1, -1));
    }
}

void StyledButton::enterEvent(QEnterEvent* event)
{
    QAbstractButton::enterEvent(event);
    emit pointer_entered();
}

void StyledButton::leaveEvent(QEvent* event)
{
    QAbstractButton::leaveEvent(event);
    emit pointer_left();
}

// ---- the one-line entry

StyledEntry::StyledEntry(WidgetStyle style, int width_chars, QWidget* parent)
    : QLineEdit(parent), style_(std::move(style)), width_chars_(width_chars)
{
    set_colours(*this, style_);
    setFrame(false);
    setFocusPolicy(Qt::StrongFocus);
    const int inset = style_.border_px + style_.band_px;
    setTextMargins(inset, inset, inset, inset);
}

QSize StyledEntry::sizeHint() const
{
    // The line edit keeps 2 pixels left and right and 1 above and below its text.
    const QFontMetrics metrics(style_.font);
    const int frame = style_.border_px + style_.band_px;
    return {width_chars_ * metrics.horizontalAdvance(QLatin1Char('0')) + 2 * (frame + 2),
            metrics.height() + 2 * (frame + 1)};
}

void StyledEntry::paintEvent(QPaintEvent* event)
{
    QLineEdit::paintEvent(event);
    QPainter painter(this);
    const int band = style_.band_px;
    paint_band(painter, rect(), band);
    paint_bevel(painter, rect().adjusted(band, band, -band, -band), style_.border_px, style_.background,
                Relief::sunken);
}

// ---- the drop-down list

StyledChoice::StyledChoice(WidgetStyle style, int width_chars, QWidget* parent)
    : QComboBox(parent), style_(std::move(style)), width_chars_(width_chars)
{
    set_colours(*this, style_);
    view()->setPalette(palette());
    view()->setFont(style_.font);
    // Unlike the buttons it is reached with Tab as well as by a click, so the
    // keyboard alone can choose a device.
    setFocusPolicy(Qt::StrongFocus);
}

QSize StyledChoice::sizeHint() const
{
    const QFontMetrics metrics(style_.font);
    const int frame = style_.border_px + style_.band_px;
    // Room for the text, and for the arrow as wide as the text is high.
    return {width_chars_ * metrics.horizontalAdvance(QLatin1Char('0')) + metrics.height() + 2 * (frame + 2),
            metrics.height() + 2 * (frame + 1)};
}

void StyledChoice::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect inside = paint_frame(painter, rect(), style_, Relief::sunken);
    const int arrow_width = inside.height();
    const QRect arrow_area(inside.right() - arrow_width + 1, inside.top(), arrow_width, inside.height());
    const QRect text_area = inside.adjusted(1, 0, -arrow_width - 2, 0);
    painter.setFont(style_.font);
    painter.setPen(style_.foreground);
    const QString shown = QFontMetrics(style_.font).elidedText(currentText(), Qt::ElideRight, text_area.width());
    painter.drawText(text_area, Qt::AlignLeft | Qt::AlignVCenter, shown);

    // A downward triangle, and a dotted ring while the keyboard is on it.
    const QPointF centre = QRectF(arrow_area).center();
    const qreal half = arrow_width / 4.0;
    QPainterPath arrow;
    arrow.moveTo(centre.x() - half, centre.y() - half / 2);
    arrow.lineTo(centre.x() + half, centre.y() - half / 2);
    arrow.lineTo(centre.x(), centre.y() + half / 2);
    arrow.closeSubpath();
    painter.fillPath(arrow, style_.foreground);
    if (hasFocus()) {
        painter.setPen(QPen(style_.foreground, 1, Qt::DotLine));
        painter.drawRect(inside.adjusted(0, 0, -1, -1));
    }
}

bool StyledChoice::event(QEvent* event)
{
    // Space opens the list of the selector that has the keyboard.
    if (claim_space(*event))
        return true;
    return QComboBox::event(event);
}

void StyledChoice::wheelEvent(QWheelEvent* event)
{
    // A wheel turned while the pointer passes over must not change the
    // device: only a selector the user is working in takes it.
    if (!hasFocus()) {
        event->ignore();
        return;
    }
    QComboBox::wheelEvent(event);
}

void StyledChoice::showPopup()
{
    view()->setMinimumWidth(view()->sizeHintForColumn(0) + 2 * style_.border_px);
    QComboBox::showPopup();
}

// ---- multi-line text boxes

StyledTextBox::StyledTextBox(WidgetStyle style, QWidget* parent) : QTextEdit(parent), style_(std::move(style))
{
    set_colours(*this, style_);
    setFrameStyle(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    // Tab must not trap a keyboard user in the box.
    setTabChangesFocus(true);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(text_pad_px);
}

QSize StyledTextBox::sizeHint() const
{
    const QFontMetrics metrics(style_.font);
    const int margin = 2 * text_pad_px;
    return {80 * metrics.horizontalAdvance(QLatin1Char('0')) + margin, 24 * metrics.lineSpacing() + margin};
}

/*
 * Gives labels, buttons, a one-line entry and text boxes their colours, fonts and natural sizes,
 * and all but the text boxes a painted band at the edge. Each widget keeps its own WidgetStyle,
 * from which both its size hint and its insets are summed, so a change to one sum must be made in
 * the other too. Buttons read the style afresh at each paint. The other widgets copy their colours
 * into a palette that Qt's own painting reads, so a new colour has to reach both places.
 */
#include "app/styled_widgets.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {

enum class Relief { flat, raised, sunken };

struct Shades {
    QColor light;
    QColor dark;
};

// Adding 0.5 before the cast rounds to the nearest whole number, as channels are never negative: 0
// towards 255 with a share of 0.25 gives 63.75, so 64.
QColor mix(const QColor& a, const QColor& b, double share_of_b)
{
    auto channel = [&](int x, int y) { return static_cast<int>(x + (y - x) * share_of_b + 0.5); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()));
}

// The two bevel shades of a background. Darkening a very dark colour would
// give no edge at all, so such backgrounds get greys lighter than themselves.
Shades bevel_shades(const QColor& bg)
{
    const int r = bg.red(), g = bg.green(), b = bg.blue();
    // The weights make green count most and blue least towards brightness. The limit below is
    // 3251.25: a grey of 40 weighs 2848 and gets the lighter greys, one of 43 weighs about 3291
    // and gets a real dark edge. Black gets 128 and 64.
    const double weighted = 0.5 * r * r + 1.0 * g * g + 0.28 * b * b;
    const QColor white(255, 255, 255);
    if (weighted < 0.05 * 255 * 255)
        return {mix(bg, white, 0.5), mix(bg, white, 0.25)};
    QColor dark(r * 6 / 10, g * 6 / 10, b * 6 / 10);
    QColor brighter(std::min(255, r * 14 / 10), std::min(255, g * 14 / 10), std::min(255, b * 14 / 10));
    QColor halfway = mix(bg, white, 0.5);
    // Each channel takes the lighter of two candidates, as scaling by 1.4 hardly lifts a dark
    // channel. For 100 they are 140 and 178, so 178; for 200 they are 255 (capped) and 228, so
    // 255.
    QColor light(std::max(brighter.red(), halfway.red()), std::max(brighter.green(), halfway.green()),
                 std::max(brighter.blue(), halfway.blue()));
    return {light, dark};
}

// The band: a ring of `band_px` just inside `outer`.
void paint_band(QPainter& p, const QRect& outer, int band_px)
{
    if (band_px <= 0)
        return;
    QPainterPath ring;
    ring.addRect(outer);
    ring.addRect(outer.adjusted(band_px, band_px, -band_px, -band_px));
    // With the odd-even rule the inner rectangle, enclosed twice, stays unpainted, so what lies
    // inside the band is kept.
    ring.setFillRule(Qt::OddEvenFill);
    p.fillPath(ring, highlight_band_colour());
}

// A bevel of `border_px` just inside `outer`: light above and left, dark
// below and right when raised; the other way round when sunken.
void paint_bevel(QPainter& p, const QRect& outer, int border_px, const QColor& bg, Relief relief)
{
    if (relief == Relief::flat || border_px <= 0)
        return;
    const Shades shades = bevel_shades(bg);
    const QColor top_left = relief == Relief::raised ? shades.light : shades.dark;
    const QColor bottom_right = relief == Relief::raised ? shades.dark : shades.light;
    const qreal x0 = outer.x(), y0 = outer.y();
    // Taken from the width and height because QRect's right() and bottom() lie one pixel short of
    // the true edge.
    const qreal x1 = x0 + outer.width(), y1 = y0 + outer.height();
    const qreal w = border_px;

    // Two L-shaped polygons share the slanted edges at the top right and bottom left corners,
    // which gives the mitred joint between light and dark.
    QPainterPath upper;
    upper.moveTo(x0, y0);
    upper.lineTo(x1, y0);
    upper.lineTo(x1 - w, y0 + w);
    upper.lineTo(x0 + w, y0 + w);
    upper.lineTo(x0 + w, y1 - w);
    upper.lineTo(x0, y1);
    upper.closeSubpath();
    QPainterPath lower;
    lower.moveTo(x1, y1);
    lower.lineTo(x0, y1);
    lower.lineTo(x0 + w, y1 - w);
    lower.lineTo(x1 - w, y1 - w);
    lower.lineTo(x1 - w, y0 + w);
    lower.lineTo(x1, y0);
    lower.closeSubpath();
    p.fillPath(upper, top_left);
    p.fillPath(lower, bottom_right);
}

// Sets several roles at once because Qt's widgets read different ones: a label its WindowText, an
// entry or text box its Base and Text.
void set_colours(QWidget& w, const WidgetStyle& s)
{
    QPalette pal = w.palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        pal.setColor(role, s.background);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        pal.setColor(role, s.foreground);
    w.setPalette(pal);
    w.setAutoFillBackground(true);
    w.setFont(s.font);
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

// The length is passed along because a string_view need not end in a null. Text that Qt cannot
// read as a colour gives an invalid QColor.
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

// The picture must be set before apply_style, which looks for one to decide whether the text
// padding belongs in the margins.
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

// Must agree with the margins of apply_style, or the content is cut off or sits in spare room.
// With a border of 2 and a band of 2, a picture 150 wide asks for 158; a text adds text_pad_px on
// each side as well.
QSize StyledLabel::sizeHint() const
{
    const int frame = style_.border_px + style_.band_px;
    const QPixmap picture = pixmap();
    if (!picture.isNull())
        return picture.deviceIndependentSize().toSize() + QSize(2 * frame, 2 * frame);
    const QFontMetrics fm(style_.font);
    const int inset = frame + text_pad_px;
    return {fm.horizontalAdvance(text()) + 2 * inset, fm.height() + 2 * inset};
}

// The widget is placed absolutely, so it has to resize itself to fit the new text; its top left
// corner stays where it is.
void StyledLabel::set_text(const QString& text)
{
    setText(text);
    resize(sizeHint());
}

// QLabel draws its text from the palette, so changing style_ alone would show nothing.
void StyledLabel::set_foreground(const QColor& c)
{
    style_.foreground = c;
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, c);
    pal.setColor(QPalette::Text, c);
    setPalette(pal);
}

void StyledLabel::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before QLabel opens its own, as a widget takes only
        // one active painter at a time. The label draws no bevel: its border is just room around
        // the content.
        QPainter p(this);
        paint_band(p, rect(), style_.band_px);
    }
    QLabel::paintEvent(event);
}

// ---- buttons

StyledButton::StyledButton(const QString& text, WidgetStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style))
{
    setText(text);
    setFont(style_.font);
    // Like the classic toolkit, no widget has the keyboard at start-up: a
    // button never takes it, and the text widgets take it when clicked.
    setFocusPolicy(Qt::NoFocus);
}

QSize StyledButton::sizeHint() const
{
    const QFontMetrics fm(style_.font);
    const int inset = style_.border_px + style_.band_px + text_pad_px;
    return {fm.horizontalAdvance(text()) + 2 * inset, fm.height() + 2 * inset};
}

void StyledButton::set_text(const QString& text)
{
    setText(text);
    resize(sizeHint());
}

// Paints from style_ directly, so a repaint request is enough and no palette is touched.
void StyledButton::set_background(const QColor& c)
{
    style_.background = c;
    update();
}

void StyledButton::set_foreground(const QColor& c)
{
    style_.foreground = c;
    update();
}

void StyledButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int band = style_.band_px;
    // The bevel is painted after the background because it lies on the outer border_px of this
    // same rectangle.
    const QRect inside_band = rect().adjusted(band, band, -band, -band);
    paint_band(p, rect(), band);
    p.fillRect(inside_band, style_.background);
    paint_bevel(p, inside_band, style_.border_px, style_.background, isDown() ? Relief::sunken : Relief::raised);

    const int inset = band + style_.border_px + text_pad_px;
    // The same inset as in sizeHint, so at its natural size the text just fits. While pressed the
    // text moves one pixel right and down, and TextDontClip keeps a tight fit from cutting it.
    QRect text_area = rect().adjusted(inset, inset, -inset, -inset);
    if (isDown())
        text_area.translate(1, 1);
    p.setFont(style_.font);
    p.setPen(isEnabled() ? style_.foreground : disabled_text_colour());
    p.drawText(text_area, Qt::AlignCenter | Qt::TextDontClip, text());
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
    setFocusPolicy(Qt::ClickFocus);
    const int inset = style_.border_px + style_.band_px;
    // Keeps the typed text clear of the band and bevel, which paintEvent draws over the finished
    // line edit.
    setTextMargins(inset, inset, inset, inset);
}

QSize StyledEntry::sizeHint() const
{
    // The line edit keeps 2 pixels left and right and 1 above and below its text.
    const QFontMetrics fm(style_.font);
    // Ten characters 8 pixels wide with a frame of 4 ask for 80 + 2 * 6 = 92 pixels.
    const int frame = style_.border_px + style_.band_px;
    return {width_chars_ * fm.horizontalAdvance(QLatin1Char('0')) + 2 * (frame + 2), fm.height() + 2 * (frame + 1)};
}

void StyledEntry::paintEvent(QPaintEvent* event)
{
    // The base class goes first, the reverse of the label, so that its background cannot cover the
    // frame.
    QLineEdit::paintEvent(event);
    QPainter p(this);
    const int band = style_.band_px;
    paint_band(p, rect(), band);
    paint_bevel(p, rect().adjusted(band, band, -band, -band), style_.border_px, style_.background, Relief::sunken);
}

// ---- multi-line text boxes

StyledTextBox::StyledTextBox(WidgetStyle style, QWidget* parent) : QTextEdit(parent), style_(std::move(style))
{
    set_colours(*this, style_);
    setFrameStyle(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    setAcceptRichText(false);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WordWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    document()->setDocumentMargin(text_pad_px);
}

// Room for 80 zeros across and 24 lines down. The style's border and band are left out, as the
// constructor reserves no room for them.
QSize StyledTextBox::sizeHint() const
{
    const QFontMetrics fm(style_.font);
    const int margin = 2 * text_pad_px;
    return {80 * fm.horizontalAdvance(QLatin1Char('0')) + margin, 24 * fm.lineSpacing() + margin};
}

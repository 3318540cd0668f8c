#pragma once
// The window's widget kinds, drawn and sized the classic desktop way: a
// widget's natural size is its text plus, on each side, its border, its
// highlight band and a small padding; buttons are raised, the entry and the
// drop-down list sunken, labels and text boxes flat. The highlight band is a
// margin of its own colour around the border and counts in the widget's size.
#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <string_view>

struct WidgetStyle {
    QColor foreground;
    QColor background;
    QFont font;
    int border_px = 2;
    int band_px = 0;
};

// Labels' border and band when none is given: a flat border that only
// takes room, and no band.
inline constexpr int default_label_border_px = 2;
inline constexpr int default_label_band_px = 0;
// Room between a widget's text and its border, on each side.
inline constexpr int text_pad_px = 1;

// The band's colour: the neutral face colour of the desktop.
QColor highlight_band_colour();
// The colour of a disabled button's text.
QColor disabled_text_colour();

QColor colour(std::string_view hex_or_name);

class StyledLabel : public QLabel {
public:
    StyledLabel(const QString& text, WidgetStyle style, QWidget* parent);
    // An image label: the picture and the label's border around it.
    StyledLabel(const QPixmap& picture, WidgetStyle style, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Changes the text and takes the new natural size.
    void set_text(const QString& text);
    void set_foreground(const QColor& foreground);
    const WidgetStyle& style_of() const { return style_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void apply_style();
    WidgetStyle style_;
};

class StyledButton : public QAbstractButton {
    Q_OBJECT
public:
    StyledButton(const QString& text, WidgetStyle style, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Changes the text and takes the new natural size.
    void set_text(const QString& text);
    void set_background(const QColor& background);
    void set_foreground(const QColor& foreground);
    const WidgetStyle& style_of() const { return style_; }

signals:
    void pointer_entered();
    void pointer_left();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    WidgetStyle style_;
};

class StyledEntry : public QLineEdit {
public:
    StyledEntry(WidgetStyle style, int width_chars, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    const WidgetStyle& style_of() const { return style_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    WidgetStyle style_;
    int width_chars_;
};

// A drop-down list drawn like the entry: its colours and face, a sunken
// border and band, `width_chars` wide whatever its items; the open list is
// as wide as its longest item.
class StyledChoice : public QComboBox {
public:
    StyledChoice(WidgetStyle style, int width_chars, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    const WidgetStyle& style_of() const { return style_; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void showPopup() override;

private:
    WidgetStyle style_;
    int width_chars_;
};

// A borderless multi-line box that wraps at word boundaries, holds plain
// text and stays editable; Tab moves on to the next widget. Placed without a size it is 80 columns by 24
// lines of its font.
class StyledTextBox : public QTextEdit {
public:
    StyledTextBox(WidgetStyle style, QWidget* parent);

    QSize sizeHint() const override;
    const WidgetStyle& style_of() const { return style_; }

private:
    WidgetStyle style_;
};

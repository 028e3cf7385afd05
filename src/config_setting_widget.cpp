#include "config_setting_widget.h"

#include "window_manager.h"

#include <QButtonGroup>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>

namespace {

constexpr int fieldHeight = 60;
constexpr int outlineTop = 8; // room above the outline for half of the floating caption
constexpr int horizontalInset = 12;
constexpr int floatingCaptionPixels = 12;
constexpr int textPixels = 16;

QColor primaryColor() {
    return QColor(0xFF2196F3);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// CusTextField

CusTextField::CusTextField(const QString& caption, ConfigType configType, QWidget* parent)
    : QWidget(parent)
    , _caption(caption)
    , _configType(configType) {
    setObjectName(QStringLiteral("textField"));
    _edit = new QLineEdit(this);
    _edit->setObjectName(QStringLiteral("edit"));
    _edit->setFrame(false);
    _edit->setMaxLength(std::numeric_limits<int>::max()); // no limit of our own
    _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    _edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    QFont font = _edit->font();
    font.setPixelSize(textPixels);
    _edit->setFont(font);
    _edit->installEventFilter(this);
    // the caption is painted by the field, so the edit is named after it for screen readers
    _edit->setAccessibleName(caption);
    setFocusProxy(_edit);
    setCursor(Qt::IBeamCursor);

    // The first text is the store's and must not be written back: listen only after setting it.
    _edit->setText(ConfigNotifier::instance()->getValueString(_configType));
    _edit->setCursorPosition(0); // a long list shows its beginning
    _lastState = _currentState();
    connect(_edit, &QLineEdit::textChanged, this, &CusTextField::_onEditStateChanged);
    connect(_edit, &QLineEdit::cursorPositionChanged, this, &CusTextField::_onEditStateChanged);
    connect(_edit, &QLineEdit::selectionChanged, this, &CusTextField::_onEditStateChanged);
    connect(_edit, &QLineEdit::textChanged, this, qOverload<>(&QWidget::update));
    connect(ConfigNotifier::instance(), &ConfigNotifier::changed, this, [this] {
        // Compared at the announcement, replaced at the next turn of the event loop (not inside
        // the line edit's own signals). Deciding now keeps a keystroke that arrives in between
        // (a trailing comma, say) from being taken for a difference this announcement made.
        if (!_storeCheckQueued && !_typingHexPrefix() &&
            _edit->text() != ConfigNotifier::instance()->getValueString(_configType)) {
            _storeCheckQueued = true;
            QMetaObject::invokeMethod(this, &CusTextField::_onStoreChanged, Qt::QueuedConnection);
        }
    });
}

CusTextField::EditState CusTextField::_currentState() const {
    return {_edit->text(), _edit->cursorPosition(), _edit->selectionStart(),
            _edit->selectedText().size()};
}

void CusTextField::_onEditStateChanged() {
    // One keystroke makes the line edit report its text, cursor and selection separately; they
    // are one change of the edit state and are written once.
    const EditState state = _currentState();
    if (state == _lastState) {
        return;
    }
    _lastState = state;
    // A text that is not a number is kept on screen; the store ignores it.
    ConfigNotifier::instance()->updateValue(_configType, state.text);
}

bool CusTextField::_typingHexPrefix() const {
    // A lone "0" just typed (alone or as the last entry of a list) is most likely the start of
    // "0x". Rewritten as the store spells 0 ("0x0000"), the "x" typed next would land behind
    // it and spoil the number; so it stays as typed while the user is at it.
    if (window()->focusWidget() != _edit) {
        return false;
    }
    const QString text = _edit->text();
    const int cursor = _edit->cursorPosition();
    if (cursor <= 0) {
        return false;
    }
    const qsizetype start = text.lastIndexOf(QLatin1Char(','), cursor - 1) + 1;
    qsizetype end = text.indexOf(QLatin1Char(','), cursor);
    if (end < 0) {
        end = text.size();
    }
    return QStringView(text).mid(start, cursor - start).trimmed() == u"0" &&
           QStringView(text).mid(cursor, end - cursor).trimmed().isEmpty();
}

void CusTextField::_onStoreChanged() {
    _storeCheckQueued = false;
    const QString stored = ConfigNotifier::instance()->getValueString(_configType);
    if (_edit->text() != stored && !_typingHexPrefix()) {
        // a change of the edit state like any other: written back once, after which the store's
        // next announcement finds both texts equal
        _edit->setText(stored);
    }
}

bool CusTextField::isLabelFloating() const {
    return _edit->hasFocus() || !_edit->text().isEmpty();
}

QSize CusTextField::sizeHint() const {
    // wide enough for its text (a list of product IDs is long) and its caption
    const int text = _edit->fontMetrics().horizontalAdvance(_edit->text());
    const int caption = QFontMetrics(_edit->font()).horizontalAdvance(_caption);
    const int room = std::max(text, caption) + 2 * horizontalInset + 8;
    return {std::max(240, room), fieldHeight};
}

QSize CusTextField::minimumSizeHint() const {
    return {80, fieldHeight};
}

QRectF CusTextField::_outlineRect() const {
    return QRectF(rect()).adjusted(1, outlineTop, -1, -1);
}

void CusTextField::resizeEvent(QResizeEvent*) {
    const QRectF outline = _outlineRect();
    const int editHeight = _edit->sizeHint().height();
    _edit->setGeometry(horizontalInset, int(outline.center().y() - editHeight / 2.0),
                       width() - 2 * horizontalInset, editHeight);
}

void CusTextField::enterEvent(QEnterEvent*) {
    update(); // the outline darkens under the pointer
}

void CusTextField::leaveEvent(QEvent*) {
    update();
}

void CusTextField::mousePressEvent(QMouseEvent*) {
    _edit->setFocus(Qt::MouseFocusReason);
}

bool CusTextField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _edit &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut ||
         event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        update();
    }
    return QWidget::eventFilter(watched, event);
}

void CusTextField::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool focused = _edit->hasFocus();
    const bool floating = isLabelFloating();
    const QRectF outline = _outlineRect();

    QFont captionFont = font();
    captionFont.setPixelSize(floating ? floatingCaptionPixels : textPixels);
    const QFontMetricsF metrics(captionFont);
    const qreal captionWidth = metrics.horizontalAdvance(_caption);

    // The outline, with a gap for the caption when it floats on it.
    painter.save();
    if (floating) {
        const QRectF gap(horizontalInset - 4, 0, captionWidth + 8, outlineTop * 2);
        QRegion clip(rect());
        clip -= QRegion(gap.toAlignedRect());
        painter.setClipRegion(clip);
    }
    // fromRgba: QColor(QRgb) would drop the alpha and draw these greys in solid black
    const QColor border = focused                                 ? primaryColor()
                          : (underMouse() || _edit->underMouse()) ? QColor::fromRgba(0xDD000000)
                                                                  : QColor::fromRgba(0x61000000);
    const qreal penWidth = focused ? 2.0 : 1.0;
    painter.setPen(QPen(border, penWidth));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = penWidth / 2;
    painter.drawRoundedRect(outline.adjusted(inset, inset, -inset, -inset), 4, 4);
    painter.restore();

    painter.setFont(captionFont);
    painter.setPen(focused ? primaryColor() : QColor::fromRgba(0x99000000));
    if (floating) {
        painter.drawText(QRectF(horizontalInset, 0, captionWidth + 1, outlineTop * 2),
                         Qt::AlignLeft | Qt::AlignVCenter, _caption);
    } else {
        painter.drawText(QRectF(_edit->geometry()).adjusted(2, 0, 0, 0),
                         Qt::AlignLeft | Qt::AlignVCenter, _caption);
    }
}

// ---------------------------------------------------------------------------------------------
// CustomRadio

CustomRadio::CustomRadio(const QString& caption, ConfigType configType, QWidget* parent)
    : QWidget(parent)
    , _caption(caption)
    , _configType(configType) {
    setObjectName(QStringLiteral("radio"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 0, 0);
    row->setSpacing(12);
    auto* label = new QLabel(caption, this);
    label->setObjectName(QStringLiteral("caption"));
    _yes = new QRadioButton(QStringLiteral("yes"), this);
    _yes->setObjectName(QStringLiteral("yesRadio"));
    _no = new QRadioButton(QStringLiteral("no"), this);
    _no->setObjectName(QStringLiteral("noRadio"));
    auto* group = new QButtonGroup(this);
    group->addButton(_yes);
    group->addButton(_no);
    // The keyboard's place shows as the blue ring of the other controls; the style's own cue is
    // a pale tint that is hard to see. The ring's room is always there, so nothing moves.
    for (QRadioButton* button : {_yes, _no}) {
        button->setStyleSheet(
            QStringLiteral("QRadioButton { border: 2px solid transparent; border-radius: 4px;"
                           " padding: 1px 4px; }"
                           "QRadioButton:focus { border-color: #1976D2; }"));
    }
    // "yes" and "no" alone would not say what they choose
    setAccessibleName(caption);
    for (QRadioButton* button : {_yes, _no}) {
        button->setAccessibleDescription(caption);
    }
    row->addWidget(label);
    row->addWidget(_yes);
    row->addWidget(_no);
    row->addStretch();

    connect(_yes, &QRadioButton::clicked, this, [this] { _choose(true); });
    connect(_no, &QRadioButton::clicked, this, [this] { _choose(false); });
    connect(ConfigNotifier::instance(), &ConfigNotifier::changed, this, [this] {
        if (!_rebuildQueued) {
            _rebuildQueued = true;
            QMetaObject::invokeMethod(this, &CustomRadio::_rebuild, Qt::QueuedConnection);
        }
    });
    _rebuild();
}

void CustomRadio::_rebuild() {
    _rebuildQueued = false;
    const bool value = ConfigNotifier::instance()->getValueString(_configType) == u"T";
    (value ? _yes : _no)->setChecked(true);
}

void CustomRadio::_choose(bool value) {
    auto* config = ConfigNotifier::instance();
    if ((config->getValueString(_configType) == u"T") == value) {
        return; // the selected one again: nothing changes
    }
    config->updateValue(_configType, value ? QStringLiteral("T") : QStringLiteral("F"));
}

// ---------------------------------------------------------------------------------------------
// ConfigSettingWidget

ConfigSettingWidget::ConfigSettingWidget(QWidget* parent)
    : QWidget(parent) {
    struct Field {
        const char* caption;
        ConfigType type;
    };
    // five rows of two, left then right
    static const Field textFields[] = {
        {"Vendor ID", ConfigType::vendorId},
        {"Product ID", ConfigType::productId},
        {"Usage Page", ConfigType::usagePages},
        {"Firmware Version", ConfigType::firmwareVersion},
        {"Recive Packet Length", ConfigType::receivePacketLength},
        {"Send Packet Length", ConfigType::sendPacketLength},
        {"Firmware Address", ConfigType::firmwareWriteAddress},
        {"SRAM Size", ConfigType::sRamSize},
    };
    static const Field choices[] = {
        {"Auto update firmware", ConfigType::isAutoUpdate},
        {"Device Filter", ConfigType::isFilter},
    };

    // The page keeps its controls at their height and scrolls when the window is smaller than
    // the five rows (it asks for no window size of its own).
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = _scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls, which scroll into view
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("configContent"));
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    // Controls take their share of the row from the column stretch alone, so both are equally
    // wide whatever their content.
    const QSizePolicy equalWidth(QSizePolicy::Ignored, QSizePolicy::Fixed);
    int index = 0;
    for (const Field& field : textFields) {
        auto* control = new CusTextField(QString::fromUtf8(field.caption), field.type, content);
        control->setSizePolicy(equalWidth);
        grid->addWidget(control, index / 2, index % 2);
        ++index;
    }
    for (const Field& field : choices) {
        auto* control = new CustomRadio(QString::fromUtf8(field.caption), field.type, content);
        control->setSizePolicy(equalWidth);
        grid->addWidget(control, index / 2, index % 2);
        ++index;
    }
    grid->setRowStretch(index / 2, 1);
    scroll->setWidget(content);
    content->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
}

CusTextField* ConfigSettingWidget::field(const QString& caption) const {
    for (CusTextField* control : findChildren<CusTextField*>()) {
        if (control->caption() == caption) {
            return control;
        }
    }
    return nullptr;
}

CustomRadio* ConfigSettingWidget::radio(const QString& caption) const {
    for (CustomRadio* control : findChildren<CustomRadio*>()) {
        if (control->caption() == caption) {
            return control;
        }
    }
    return nullptr;
}

QSize ConfigSettingWidget::wholeWindowSize() const {
    const QWidget* window = this->window();
    const QWidget* content = _scroll->widget();
    if (!window || !content) {
        return {};
    }
    // The two columns share the row equally whatever their controls ask for, so the row is as
    // wide as twice its widest control (the grid's own hint leaves such controls out).
    int column = 0;
    for (const QWidget* control : content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        column = std::max(column, control->sizeHint().width());
    }
    const auto* grid = static_cast<const QGridLayout*>(content->layout());
    const QMargins margins = grid->contentsMargins();
    const int width = margins.left() + 2 * column + grid->horizontalSpacing() + margins.right();
    const QSize wanted(std::max(width, content->sizeHint().width()), content->sizeHint().height());
    // everything around the scrolled content stays as it is; the content gets its preferred size
    const QSize around = window->size() - _scroll->viewport()->size();
    return (around + wanted).expandedTo(window->size());
}

void ConfigSettingWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_sizeRequested) {
        return;
    }
    _sizeRequested = true;
    // measured once the page has been laid out in the window
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (isVisible() && window() == WindowManager::instance()->window()) {
                WindowManager::instance()->setSize(wholeWindowSize());
            }
        },
        Qt::QueuedConnection);
}

/*
 * LineStore keeps appended lines packed in large string chunks, with one span for each line.
 * LinesView draws a wrapped, scrolling text view of a store, and RecordListModel serves the same
 * store to a table, optionally filtered. Each view keeps its own count shown_ of store lines and
 * takes in new ones only on Sync, so the store can grow between refreshes without the views
 * reading it. The model's rows are the lines picked_ when a filter was applied, followed by every
 * line from tailFrom_ up to shown_. Lines arriving after a filter therefore appear at the end
 * unfiltered. RecordRowDelegate paints each row at one fixed height.
 */
#include "recordviews.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>
#include <limits>

namespace zabrn {

void LineStore::Append(std::string_view line) {
    // A chunk never grows past its reserved size, so the text of earlier lines stays put.
    if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < line.size()) {
        // A line longer than kChunk gets a chunk of exactly its own length. Because a line is
        // appended only where it fits, no chunk ever reallocates.
        chunks_.emplace_back().reserve(std::max(kChunk, line.size()));
    }
    std::string& chunk = chunks_.back();
    // A span holds the chunk index, the offset in the chunk and the length, each as 32 bits.
    spans_.push_back({static_cast<std::uint32_t>(chunks_.size() - 1), static_cast<std::uint32_t>(chunk.size()),
                      static_cast<std::uint32_t>(line.size())});
    chunk.append(line);
}

std::string_view LineStore::Line(std::size_t index) const {
    const Span& s = spans_[index];
    // index must be below Size(); it is not checked here.
    return std::string_view(chunks_[s.chunk]).substr(s.offset, s.length);
}

LinesView::LinesView(const LineStore& store, QWidget* parent) : QAbstractScrollArea(parent), store_(store) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The bar's value is the index of the top line, not a pixel offset, so one step scrolls one
    // line.
    verticalScrollBar()->setSingleStep(1);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
}

std::size_t LinesView::TopLine() const { return static_cast<std::size_t>(verticalScrollBar()->value()); }

void LinesView::Sync() {
    // When no new lines have arrived, the scroll range and the paint are left alone.
    if (shown_ == store_.Size()) return;
    shown_ = store_.Size();
    UpdateRange();
    viewport()->update();
}

qreal LinesView::LayOut(QTextLayout& layout, std::size_t index, qreal y) const {
    QTextOption wrap;
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setText(QString::fromUtf8(store_.Line(index)));
    layout.setFont(font());
    layout.setTextOption(wrap);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(viewport()->width());
        line.setPosition({0, y + height});
        height += line.height();
    }
    layout.endLayout();
    // An empty line still takes one line spacing, so it scrolls and paints like any other line.
    return std::max<qreal>(height, fontMetrics().lineSpacing());
}

void LinesView::UpdateRange() {
    QScrollBar* bar = verticalScrollBar();
    // A view scrolled to the bottom keeps following new lines, while a view scrolled elsewhere
    // stays where it is.
    const bool atEnd = bar->value() == bar->maximum();
    // The last top line is the one from which the remaining lines, wrapped, fill the view.
    const qreal height = viewport()->height();
    std::size_t last = shown_;
    qreal used = 0;
    QTextLayout layout;
    while (last > 0) {
        used += LayOut(layout, last - 1, 0);
        if (used > height && last < shown_) break;
        --last;
    }
    bar->setRange(0, static_cast<int>(std::min<std::size_t>(last, std::numeric_limits<int>::max())));
    // The page step is the number of lines on that last page, held between 1 and 1000.
    bar->setPageStep(static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(shown_ - last, 1000))));
    if (atEnd) bar->setValue(bar->maximum());
}

void LinesView::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    UpdateRange();
}

void LinesView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const QRect area = viewport()->rect();
    painter.fillRect(area, palette().base());
    painter.setPen(palette().color(QPalette::Text));
    QTextLayout layout;
    qreal y = 0;
    // Lines are laid out from the top line down until the viewport is full, each one placed below
    // the previous one.
    for (std::size_t i = TopLine(); i < shown_ && y < area.height(); ++i) {
        y += LayOut(layout, i, y);
        layout.draw(&painter, {});
    }
}

RecordListModel::RecordListModel(const LineStore& store, QObject* parent) : QAbstractListModel(parent), store_(store) {}

int RecordListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    // With picked_ {2, 5}, tailFrom_ 10 and shown_ 12, there are 4 rows.
    return static_cast<int>(picked_.size() + (shown_ - tailFrom_));
}

std::size_t RecordListModel::StoreLine(int row) const {
    const auto r = static_cast<std::size_t>(row);
    return r < picked_.size() ? picked_[r] : tailFrom_ + (r - picked_.size());
}

QVariant RecordListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || role != Qt::DisplayRole) return {};
    return QString::fromUtf8(store_.Line(StoreLine(index.row())));
}

void RecordListModel::Sync() {
    const std::size_t size = store_.Size();
    if (size == shown_) return;
    const int first = rowCount();
    // New store lines always join the end of the tail, so they are announced as rows appended
    // after the current last row.
    beginInsertRows({}, first, first + static_cast<int>(size - shown_) - 1);
    shown_ = size;
    endInsertRows();
}

void RecordListModel::Filter(std::string_view text) {
    beginResetModel();
    picked_.clear();
    shown_ = store_.Size();
    // An empty text picks nothing and starts the tail at 0, which shows every line.
    if (text.empty()) {
        tailFrom_ = 0;
    } else {
        // Matching is a case-sensitive byte substring search over the lines held at the time of
        // filtering.
        for (std::size_t i = 0; i < shown_; ++i)
            if (store_.Line(i).find(text) != std::string_view::npos) picked_.push_back(static_cast<std::uint32_t>(i));
        tailFrom_ = shown_;
    }
    endResetModel();
}

void RecordRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    QColor brush = selected ? palette.color(QPalette::Highlight)
                   : index.row() % 2 == 0 ? palette.color(QPalette::Base)
                                          : OddRowColor();
    painter->save();
    painter->fillRect(option.rect, brush);
    painter->setClipRect(option.rect);
    painter->setFont(option.font);
    painter->setPen(palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // No mnemonic handling: "&" is drawn as itself.
    painter->drawText(option.rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, index.data().toString());
    painter->restore();
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        // Only the base QStyleOption part of the view's option is copied into the focus option.
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = brush;
        const QWidget* widget = option.widget;
        (widget ? widget->style() : QApplication::style())->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
}

QSize RecordRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height is the same kRowHeight the view's vertical header uses for every row.
    return {option.rect.width(), kRowHeight};
}

}  // namespace zabrn

// The views of the console that only grow: a compact store of text lines, a scrolling text
// view over such a store, and the record list's model and row painter. The views read the
// store directly and are told of new lines in batches, so showing a record costs an append
// to the store and nothing per record in the widgets.
#pragma once

#include <QAbstractListModel>
#include <QAbstractScrollArea>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zabrn {

// Text lines kept back to back in large chunks, with one small span per line.
class LineStore {
public:
    void Append(std::string_view line);
    std::size_t Size() const { return spans_.size(); }
    bool Empty() const { return spans_.empty(); }
    std::string_view Line(std::size_t index) const;

private:
    static constexpr std::size_t kChunk = 1 << 20;
    struct Span {
        std::uint32_t chunk;
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::vector<std::string> chunks_;
    std::vector<Span> spans_;
};

// A read-only text view of a store, one store line after another, word-wrapped, with a
// vertical scroll bar that moves by lines. When scrolled to the end it follows new lines.
class LinesView : public QAbstractScrollArea {
public:
    explicit LinesView(const LineStore& store, QWidget* parent = nullptr);
    // Takes in the lines added to the store since the last call.
    void Sync();
    // The line at the top of the view.
    std::size_t TopLine() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void UpdateRange();
    // Lays out a line of the store, wrapped to the view's width, from y down; returns its height.
    qreal LayOut(QTextLayout& layout, std::size_t index, qreal y) const;

    const LineStore& store_;
    std::size_t shown_ = 0;
};

// The record list: the lines picked by the last filter, then every line added since it.
class RecordListModel : public QAbstractListModel {
public:
    explicit RecordListModel(const LineStore& store, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Takes in the lines added to the store since the last call.
    void Sync();
    // Rebuilds the list from the store: every line containing the text exactly (case and
    // blanks count, no character is special), or every line for an empty text.
    void Filter(std::string_view text);

private:
    std::size_t StoreLine(int row) const;

    const LineStore& store_;
    std::vector<std::uint32_t> picked_;  // store lines chosen by the last filter
    std::size_t tailFrom_ = 0;           // store lines from here on are listed after them
    std::size_t shown_ = 0;              // store lines the view has been told of
};

// Paints a record row: the brush by row and selection, then the whole text broken at
// words from the top left corner, cut off at the row's bottom edge.
class RecordRowDelegate : public QStyledItemDelegate {
public:
    static constexpr int kRowHeight = 50;
    static QColor OddRowColor() { return {230, 230, 250}; }

    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace zabrn

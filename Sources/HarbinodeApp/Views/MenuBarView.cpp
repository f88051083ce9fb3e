/*
 * Builds the console from top to bottom once and then keeps it current through one redraw, which
 * serves all the watched model values. The check and propose buttons call the model directly, and
 * what they change comes back through those values. Only the machine blocks are ever rebuilt, when
 * the node list differs from the one last drawn; the other widgets are kept and refilled. blocks_,
 * blockByID_ and shownNodes_ have to change together, since redraw looks up a block for each node.
 */
#include "HarbinodeApp/Views/MenuBarView.hpp"

#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeApp/Views/AskField.hpp"
#include "HarbinodeApp/Views/MachineRow.hpp"
#include "HarbinodeApp/Views/ReceiptView.hpp"
#include "HarbinodeApp/Views/StatusTexts.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace harbinode {

namespace {

// These titles are both the button texts and the keys of a block's buttons, so buttonFor finds a
// button only by its exact text, ellipsis included.
const QString kCheckStatus = QStringLiteral("Check status");
const QString kLookAtPanes = QStringLiteral("Look at panes\u2026");
const QString kBuildAndTest = QStringLiteral("Build and test\u2026");

}  // namespace

MenuBarView::MenuBarView(MenuBarModel& model, Parts parts, QWidget* parent)
    : QWidget(parent), model_(model), parts_(std::move(parts)), redraw_(this, [this] { redraw(); }) {
    using namespace ViewKit;
    // Checked before anything is built, because parts_.files is dereferenced below for the receipt
    // view.
    if (!parts_.files) throw std::invalid_argument("The console needs the desktop's file actions.");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(label(QStringLiteral("Your Macs"), TextStyle::headline));
    header->addStretch(1);
    count_ = label(QString(), TextStyle::caption, secondary());
    header->addWidget(count_);
    column->addLayout(header);
    fileProblem_ = fitted(QString(), 0, TextStyle::caption, orange());
    column->addWidget(fileProblem_);

    thisNode_ = new MachineRow(QStringLiteral("This Mac"), amber());
    thisNode_->setTrailing(QStringLiteral("sends jobs"));
    column->addWidget(thisNode_);

    blocks_ = new QVBoxLayout;
    blocks_->setContentsMargins(0, 0, 0, 0);
    blocks_->setSpacing(12);
    column->addLayout(blocks_);

    card_ = new ApprovalCard(model_, parts_.answers);
    column->addWidget(card_);
    progress_ = fitted(QString(), 0, TextStyle::caption, secondary());
    column->addWidget(progress_);

    receiptDivider_ = divider();
    column->addWidget(receiptDivider_);
    receipt_ = new ReceiptView(*parts_.files);
    column->addWidget(receipt_);

    ask_ = new AskField(model_);
    column->addWidget(ask_);

    best_ = smallButton(QStringLiteral("Build and test on the best Mac\u2026"));
    column->addWidget(best_, 0, Qt::AlignLeft);
    QObject::connect(best_, &QPushButton::clicked, this, [this] {
        model_.proposeBuildTestOnBestNode(std::nullopt, std::nullopt);
    });

    column->addWidget(divider());
    // Both the factory and its result may be absent: a missing function or a null widget leaves
    // the section out, while the dividers around it stay.
    if (parts_.pairingSection)
        if (QWidget* section = parts_.pairingSection()) column->addWidget(section);
    if (parts_.phoneSection)
        if (QWidget* section = parts_.phoneSection()) column->addWidget(section);
    column->addWidget(divider());

    auto* footer = new QHBoxLayout;
    auto* promise = label(QStringLiteral("Nothing runs on another Mac without your approval."), TextStyle::caption2,
                          secondary());
    promise->setWordWrap(true);
    footer->addWidget(promise, 1);
    QPushButton* quit = smallButton(QStringLiteral("Quit"));
    footer->addWidget(quit);
    column->addLayout(footer);
    QObject::connect(quit, &QPushButton::clicked, this, [this] {
        if (parts_.quit) parts_.quit();
    });
    column->addStretch(1);

    redraw_.watch(model_.thisNode);
    redraw_.watch(model_.nodes);
    redraw_.watch(model_.manifests);
    redraw_.watch(model_.problems);
    redraw_.watch(model_.checking);
    redraw_.watch(model_.pending);
    redraw_.watch(model_.isSending);
    redraw_.watch(model_.progress);
    redraw_.watch(model_.receipts);
    redraw_.watch(model_.fileProblems);
    redraw();
}

void MenuBarView::appeared() { model_.load(); }

void MenuBarView::rebuildBlocks() {
    using namespace ViewKit;
    // takeAt hands over the layout item but not ownership of its widget, so both are deleted.
    // Deleting a block's widget also deletes its row and buttons, which blockByID_ still points
    // to, so the map is cleared before anything reads it.
    while (QLayoutItem* item = blocks_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    blockByID_.clear();
    for (const Node& node : model_.nodes.get()) {
        auto* widget = new QWidget;
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        column->addWidget(divider());
        Block block{widget, new MachineRow(qs(node.displayName()), blue()), {}};
        column->addWidget(block.row);
        auto* buttons = new QHBoxLayout;
        for (const QString& title : {kCheckStatus, kLookAtPanes, kBuildAndTest}) {
            QPushButton* button = smallButton(title);
            buttons->addWidget(button);
            block.buttons[title] = button;
        }
        buttons->addStretch(1);
        column->addLayout(buttons);
        // Nodes are values: the button acts on the node as it was drawn.
        QObject::connect(block.buttons[kCheckStatus], &QPushButton::clicked, this, [this, node] { model_.check(node); });
        QObject::connect(block.buttons[kLookAtPanes], &QPushButton::clicked, this,
                         [this, node] { model_.proposeObservePanes(node, std::nullopt); });
        QObject::connect(block.buttons[kBuildAndTest], &QPushButton::clicked, this,
                         [this, node] { model_.proposeBuildTest(node, std::nullopt, std::nullopt); });
        blocks_->addWidget(widget);
        blockByID_.emplace(node.id(), std::move(block));
    }
    shownNodes_ = model_.nodes.get();
}

void MenuBarView::redraw() {
    using namespace ViewKit;
    const auto& nodes = model_.nodes.get();
    count_->setText(qs(StatusTexts::nodeCount(nodes.size())));
    QStringList fileProblems;
    for (const std::string& line : model_.fileProblems.get()) fileProblems << qs(line);
    fileProblem_->setVisible(!fileProblems.isEmpty());
    fileProblem_->setText(fileProblems.join(QLatin1Char('\n')));
    thisNode_->setDetail(qs(StatusTexts::thisNodeDetail(model_.thisNode.get())));

    // Rebuilding destroys the buttons, so it happens only when the nodes differ. It has to come
    // before the loop, because at() throws for an id that has no block yet.
    if (nodes != shownNodes_) rebuildBlocks();
    // A waiting proposal, or one being sent, turns off the buttons here that would propose
    // another, but not the status check, which depends only on whether that node is being checked.
    const bool proposing = model_.pending.get().has_value() || model_.isSending.get();
    // One reading of the clock serves the whole pass, so the rows are all described as of the same
    // moment.
    const Timestamp now = parts_.now();
    for (const Node& node : nodes) {
        Block& block = blockByID_.at(node.id());
        const bool checking = model_.checking.get().count(node.id()) > 0;
        block.row->setDetail(qs(StatusTexts::nodeDetail(node, model_.manifests.get(), model_.problems.get(), now)));
        block.row->setTrailing(checking ? QStringLiteral("checking\u2026") : qs(std::string(rawValue(node.role()))));
        block.buttons[kCheckStatus]->setEnabled(!checking);
        block.buttons[kLookAtPanes]->setEnabled(!proposing);
        block.buttons[kBuildAndTest]->setEnabled(!proposing);
    }

    // The card watches nothing itself, so pending and isSending are watched by this view on its
    // behalf and passed on by this call.
    card_->redraw();
    const auto& progress = model_.progress.get();
    progress_->setVisible(progress.has_value());
    progress_->setText(progress ? qs(*progress) : QString());

    const auto& receipts = model_.receipts.get();
    receiptDivider_->setVisible(!receipts.empty());
    // Only the front receipt is shown. The empty case is split off first, because calling front()
    // on an empty container is undefined.
    if (receipts.empty()) {
        receipt_->setReceipt(std::nullopt, {});
    } else {
        receipt_->setReceipt(receipts.front(), ReceiptPDF::url(receipts.front(), model_.dataFolder()));
    }
    best_->setEnabled(!nodes.empty() && !proposing);
}

QString MenuBarView::countText() const { return count_->text(); }

MachineRow* MenuBarView::rowFor(const std::string& nodeID) const {
    // An unknown id gives nullptr. A row that is found lives only until the next rebuild deletes
    // it, so callers should not keep the pointer across a change of nodes.
    const auto found = blockByID_.find(nodeID);
    return found == blockByID_.end() ? nullptr : found->second.row;
}

QPushButton* MenuBarView::buttonFor(const std::string& nodeID, const QString& title) const {
    const auto found = blockByID_.find(nodeID);
    if (found == blockByID_.end()) return nullptr;
    // find is used because operator[] would insert a null button for an unknown title, and so
    // cannot be called on a const map.
    const auto button = found->second.buttons.find(title);
    return button == found->second.buttons.end() ? nullptr : button->second;
}

}  // namespace harbinode

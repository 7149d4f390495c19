/*
 * Builds the main window's widgets, layouts, menus and tab order, and gives them their texts.
 * setupUi() drives everything: it creates the actions, has one helper build each of the four pages
 * of the screens stack, then adds menus and tab order, which need the widgets and actions made
 * before them. The helpers pass their results on through the class's public pointers, so their
 * order matters. Texts and starting values are set apart from construction, in retranslateUi(),
 * and slots are connected by object name at the very end.
 */
#include "ui_quilvartester.h"

#include <QHeaderView>

namespace {

// Sets the object name and hands back the same pointer with its concrete type, so a widget can be
// created, named and stored in one expression. The names are more than labels:
// connectSlotsByName() at the end of setupUi() finds widgets and actions by them, so changing one
// silently disconnects a slot written for the old name.
template <typename W>
W *named(W *w, const char *name) {
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// Leaves the object name unset; a caller that wants one wraps the result in named(), as the
// transaction group box does.
QLabel *rightLabel(QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    return l;
}

// Stretches sideways and keeps its height. Each call makes a new item because the layout that
// receives it takes ownership, so one spacer must not be added twice.
QSpacerItem *hspace() {
    return new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// The vertical counterpart of hspace(): it takes up spare height and so pushes its neighbours
// together.
QSpacerItem *vspace() {
    return new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding);
}

// Wide enough for sample, a typical value, whatever the font: the window
// shares its width out between the group boxes, and a field squeezed below
// its usual value scrolls it out of sight.
void fitText(QLineEdit *edit, const char *sample) {
    // Measured with the font the field has at this moment; the minimum width is not worked out
    // again if the font changes later.
    QFontMetrics fm(edit->font());
    // What Qt puts around the text (frame, margins) in its own size hint.
    int overhead = edit->sizeHint().width() - fm.horizontalAdvance(QLatin1Char('x')) * 17;
    // QLineEdit's own size hint allows for 17 letters x, so taking them off leaves the frame and
    // margins. For example, with an x of 7 pixels and a hint of 131, the overhead is 131 - 119 =
    // 12, and a sample 110 pixels wide gives a minimum width of 122.
    edit->setMinimumWidth(fm.horizontalAdvance(QLatin1String(sample)) + overhead);
}

// The four group boxes of the input page share the window's width; these
// margins leave their fields the room their values need.
void tighten(QGridLayout *grid) {
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setHorizontalSpacing(4);
}

// Made without text; the progress page uses these labels, and retranslateUi() clears them so that
// the page starts blank.
QLabel *centredLabel(QWidget *parent, const char *name) {
    auto *l = named(new QLabel(parent), name);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

}  // namespace

// The order of the steps is fixed by what each one reads. Actions come before setupMenus(), which
// puts them into menus; screens comes before the page helpers, which add themselves to it; the
// pages come before setupTabOrder() and retranslateUi(), which use pointers to their widgets. Call
// it once for a window, before any of the public pointers are used.
void Ui_QuilvarTester::setupUi(QMainWindow *window) {
    // A name the caller has already given the window is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("QuilvarTester"));
    window->resize(931, 659);
    // The actions are children of the window, so that the search by name in connectSlotsByName()
    // reaches them. They have no text until retranslateUi() runs.
    action_Quit = named(new QAction(window), "action_Quit");
    actionClose_Test_Plan = named(new QAction(window), "actionClose_Test_Plan");
    actionPellox_Logging = named(new QAction(window), "actionPellox_Logging");
    actionLoad_Test_Plan = named(new QAction(window), "actionLoad_Test_Plan");
    actionSave_Profile = named(new QAction(window), "actionSave_Profile");
    actionRemember_Last = named(new QAction(window), "actionRemember_Last");
    actionRemember_Last->setCheckable(true);

    centralwidget = named(new QWidget(window), "centralwidget");
    verticalLayout = new QVBoxLayout(centralwidget);
    screens = named(new QStackedWidget(centralwidget), "screens");
    verticalLayout->addWidget(screens);
    // The order of these four calls sets the page indexes in screens, since each helper appends
    // its page: input is 0, progress 1, result 2 and test plan result 3. Swapping two calls would
    // change what every setCurrentIndex() on screens shows.
    setupInputPage();
    setupProgressPage();
    setupResultPage();
    setupTestPlanResultPage();
    // Hands the central widget, with the pages below it, to the window, which deletes it along
    // with itself.
    window->setCentralWidget(centralwidget);

    statusbar = named(new QStatusBar(window), "statusbar");
    window->setStatusBar(statusbar);
    setupMenus(window);
    setupTabOrder();

    retranslateUi(window);
    // Both stacks start on their first page: the input page, and within it the common actions with
    // the parameter table rather than the test plan.
    screens->setCurrentIndex(0);
    Actions->setCurrentIndex(0);
    // Connects the window's slots named on_<object name>_<signal> to the matching child objects.
    // It has to come after the widgets and actions are named and placed under the window, as later
    // ones would not be found. Being last also means that the texts and indexes set above do not
    // trigger slots connected this way.
    QMetaObject::connectSlotsByName(window);
}

// Lays the page out in two rows: the four settings group boxes side by side on top, and below them
// the Actions stack with the send button at its right.
void Ui_QuilvarTester::setupInputPage() {
    // Created without a parent; screens takes ownership when the page is added at the end of this
    // method.
    inputPage = named(new QWidget(), "inputPage");
    verticalLayout_2 = new QVBoxLayout(inputPage);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    // Has no parent yet. The group boxes go into it one by one, and verticalLayout_2 adopts it
    // once the row is complete.
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(4);

    groupBox = named(new QGroupBox(inputPage), "groupBox");
    gridLayout = new QGridLayout(groupBox);
    tighten(gridLayout);
    label = rightLabel(groupBox);
    gridLayout->addWidget(label, 0, 0);
    pelloxUsername = named(new QLineEdit(groupBox), "pelloxUsername");
    // The sample is the same text that retranslateUi() puts into the field, so the starting value
    // shows in full.
    fitText(pelloxUsername, "test_retail:public");
    gridLayout->addWidget(pelloxUsername, 0, 1);
    label_2 = rightLabel(groupBox);
    gridLayout->addWidget(label_2, 1, 0);
    pelloxPassword = named(new QLineEdit(groupBox), "pelloxPassword");
    // Shows dots in place of the typed characters; text() still returns the real password.
    pelloxPassword->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(pelloxPassword, 1, 1);
    // Row 2 holds nothing but this spacer. It soaks up the height the box gets from taller
    // neighbours, so the two fields stay together at the top.
    gridLayout->addItem(vspace(), 2, 1);
    horizontalLayout->addWidget(groupBox);

    groupBox_3 = named(new QGroupBox(inputPage), "groupBox_3");
    gridLayout_3 = new QGridLayout(groupBox_3);
    tighten(gridLayout_3);
    label_5 = rightLabel(groupBox_3);
    gridLayout_3->addWidget(label_5, 0, 0);
    quilvarLocation = named(new QLineEdit(groupBox_3), "quilvarLocation");
    // 65535 is the highest port number, so a localhost address with any port fits.
    fitText(quilvarLocation, "localhost:65535");
    gridLayout_3->addWidget(quilvarLocation, 0, 1);
    label_6 = rightLabel(groupBox_3);
    gridLayout_3->addWidget(label_6, 1, 0);
    quilvarSharedSecret = named(new QLineEdit(groupBox_3), "quilvarSharedSecret");
    // Masked on screen like the password field; the value itself is unchanged.
    quilvarSharedSecret->setEchoMode(QLineEdit::Password);
    gridLayout_3->addWidget(quilvarSharedSecret, 1, 1);
    gridLayout_3->addItem(vspace(), 2, 1);
    horizontalLayout->addWidget(groupBox_3);

    // The grid has three columns: label, field and a small button that belongs to the field. The
    // labels here carry object names, unlike those of the other three group boxes.
    groupBox_6 = named(new QGroupBox(inputPage), "groupBox_6");
    gridLayout_6 = new QGridLayout(groupBox_6);
    tighten(gridLayout_6);
    quilvarFlagsLabel = named(rightLabel(groupBox_6), "quilvarFlagsLabel");
    gridLayout_6->addWidget(quilvarFlagsLabel, 0, 0);
    quilvarFlags = named(new QLineEdit(groupBox_6), "quilvarFlags");
    gridLayout_6->addWidget(quilvarFlags, 0, 1);
    quilvarFlagsSelect = named(new QToolButton(groupBox_6), "quilvarFlagsSelect");
    gridLayout_6->addWidget(quilvarFlagsSelect, 0, 2);
    quilvarCardclassLabel = named(rightLabel(groupBox_6), "quilvarCardclassLabel");
    gridLayout_6->addWidget(quilvarCardclassLabel, 1, 0);
    quilvarCardclass = named(new QLineEdit(groupBox_6), "quilvarCardclass");
    gridLayout_6->addWidget(quilvarCardclass, 1, 1);
    quilvarCardclassSelect = named(new QToolButton(groupBox_6), "quilvarCardclassSelect");
    gridLayout_6->addWidget(quilvarCardclassSelect, 1, 2);
    quilvarActionLabel = named(rightLabel(groupBox_6), "quilvarActionLabel");
    gridLayout_6->addWidget(quilvarActionLabel, 2, 0);
    quilvarAction = named(new QComboBox(groupBox_6), "quilvarAction");
    // The user can only choose from the listed actions. The list is filled in retranslateUi(), so
    // the box is empty until then.
    quilvarAction->setEditable(false);
    quilvarAction->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Spans one row and two columns, because this row has no selection button to fill column 2.
    gridLayout_6->addWidget(quilvarAction, 2, 1, 1, 2);
    logDirLabel = named(rightLabel(groupBox_6), "logDirLabel");
    gridLayout_6->addWidget(logDirLabel, 3, 0);
    logDir = named(new QLineEdit(groupBox_6), "logDir");
    gridLayout_6->addWidget(logDir, 3, 1);
    logDirSelect = named(new QToolButton(groupBox_6), "logDirSelect");
    gridLayout_6->addWidget(logDirSelect, 3, 2);
    horizontalLayout->addWidget(groupBox_6);

    groupBox_2 = named(new QGroupBox(inputPage), "groupBox_2");
    gridLayout_2 = new QGridLayout(groupBox_2);
    tighten(gridLayout_2);
    label_7 = rightLabel(groupBox_2);
    gridLayout_2->addWidget(label_7, 0, 0);
    deviceDeviceConnectivity = named(new QComboBox(groupBox_2), "deviceDeviceConnectivity");
    deviceDeviceConnectivity->setEditable(false);
    gridLayout_2->addWidget(deviceDeviceConnectivity, 0, 1);
    label_8 = rightLabel(groupBox_2);
    gridLayout_2->addWidget(label_8, 1, 0);
    deviceDevicePath = named(new QComboBox(groupBox_2), "deviceDevicePath");
    // Editable, so a path that is not in the list can be typed in.
    deviceDevicePath->setEditable(true);
    // Qt shows ten entries by default before the pop-up scrolls; a limit this high in effect lifts
    // that cap.
    deviceDevicePath->setMaxVisibleItems(10000);
    gridLayout_2->addWidget(deviceDevicePath, 1, 1);
    label_9 = rightLabel(groupBox_2);
    gridLayout_2->addWidget(label_9, 2, 0);
    deviceDeviceType = named(new QComboBox(groupBox_2), "deviceDeviceType");
    deviceDeviceType->setEditable(true);
    deviceDeviceType->setMaxVisibleItems(10000);
    // A typed name confirmed with Enter is added after the existing entries, so their indexes do
    // not shift.
    deviceDeviceType->setInsertPolicy(QComboBox::InsertAtBottom);
    deviceDeviceType->setFrame(true);
    // Terminal names are long ("ID TECH Spectrum Pro"): the box and its
    // pop-up grow to the longest listed.
    deviceDeviceType->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    gridLayout_2->addWidget(deviceDeviceType, 2, 1);
    label_10 = rightLabel(groupBox_2);
    gridLayout_2->addWidget(label_10, 3, 0);
    deviceIdleMessage = named(new QLineEdit(groupBox_2), "deviceIdleMessage");
    gridLayout_2->addWidget(deviceIdleMessage, 3, 1);
    horizontalLayout->addWidget(groupBox_2);
    verticalLayout_2->addLayout(horizontalLayout);

    horizontalLayout_2 = new QHBoxLayout();
    // Holds two alternative pages for the same area: page, at index 0, for single transactions,
    // and page_2, at index 1, for a test plan. The send button stands outside the stack and stays
    // visible with either of them.
    Actions = named(new QStackedWidget(inputPage), "Actions");
    page = named(new QWidget(), "page");
    verticalLayout_3 = new QVBoxLayout(page);
    verticalLayout_3->setContentsMargins(0, 0, 0, 0);
    groupBox_7 = named(new QGroupBox(page), "groupBox_7");
    gridLayout_7 = new QGridLayout(groupBox_7);
    // Reads groupBox_7 through this when it is called, so the group box must exist before the
    // first button is made. It does not place the button; the addWidget() calls do that.
    auto button = [this](const char *name) { return named(new QPushButton(groupBox_7), name); };
    // The spacers in columns 0, 5, 8 and 10 divide the first row into three sets of buttons:
    // columns 1 to 4, 6 to 7, and 9. They share the spare width, so the sets stay apart and the
    // row stays centred as the window grows.
    gridLayout_7->addItem(hspace(), 0, 0);
    saleBtn = button("saleBtn");
    gridLayout_7->addWidget(saleBtn, 0, 1);
    preauthBtn = button("preauthBtn");
    gridLayout_7->addWidget(preauthBtn, 0, 2);
    preauthcompleteBtn = button("preauthcompleteBtn");
    gridLayout_7->addWidget(preauthcompleteBtn, 0, 3);
    returnBtn = button("returnBtn");
    gridLayout_7->addWidget(returnBtn, 0, 4);
    gridLayout_7->addItem(hspace(), 0, 5);
    reversalBtn = button("reversalBtn");
    gridLayout_7->addWidget(reversalBtn, 0, 6);
    voidBtn = button("voidBtn");
    gridLayout_7->addWidget(voidBtn, 0, 7);
    gridLayout_7->addItem(hspace(), 0, 8);
    settleBtn = button("settleBtn");
    gridLayout_7->addWidget(settleBtn, 0, 9);
    gridLayout_7->addItem(hspace(), 0, 10);
    // The second row reuses the columns of the first, so Quick Sale Start sits under Sale, Quick
    // Sale Finish under Preauth and Upload File under Settle. A new column in the first row means
    // renumbering here as well.
    quickSaleStartBtn = button("quickSaleStartBtn");
    gridLayout_7->addWidget(quickSaleStartBtn, 1, 1);
    quickSaleFinishBtn = button("quickSaleFinishBtn");
    gridLayout_7->addWidget(quickSaleFinishBtn, 1, 2);
    uploadFileBtn = button("uploadFileBtn");
    gridLayout_7->addWidget(uploadFileBtn, 1, 9);
    verticalLayout_3->addWidget(groupBox_7);

    groupBox_4 = named(new QGroupBox(page), "groupBox_4");
    horizontalLayout_3 = new QHBoxLayout(groupBox_4);
    kvsTable = named(new QTableWidget(groupBox_4), "kvsTable");
    // Must agree with the two header labels, Key and Value, set in retranslateUi().
    kvsTable->setColumnCount(2);
    kvsTable->setAlternatingRowColors(true);
    kvsTable->setShowGrid(true);
    // At most one row is selected at a time, and a click on either cell selects the whole row.
    kvsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    kvsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    kvsTable->verticalHeader()->setVisible(false);
    // The value column takes the width the key column leaves, so no empty strip remains at the
    // right.
    kvsTable->horizontalHeader()->setStretchLastSection(true);
    horizontalLayout_3->addWidget(kvsTable);
    verticalLayout_4 = new QVBoxLayout();
    kvsAdd = named(new QPushButton(groupBox_4), "kvsAdd");
    verticalLayout_4->addWidget(kvsAdd);
    kvsEdit = named(new QPushButton(groupBox_4), "kvsEdit");
    // Starts disabled, as the new table has no row to edit; nothing in this class enables it
    // again.
    kvsEdit->setEnabled(false);
    verticalLayout_4->addWidget(kvsEdit);
    kvsRemove = named(new QPushButton(groupBox_4), "kvsRemove");
    verticalLayout_4->addWidget(kvsRemove);
    kvsClear = named(new QPushButton(groupBox_4), "kvsClear");
    verticalLayout_4->addWidget(kvsClear);
    // Keeps the four buttons at the top, beside the first rows of the table.
    verticalLayout_4->addItem(vspace());
    horizontalLayout_3->addLayout(verticalLayout_4);
    verticalLayout_3->addWidget(groupBox_4);
    // The first page added gets index 0, the one setupUi() selects.
    Actions->addWidget(page);

    page_2 = named(new QWidget(), "page_2");
    verticalLayout_5 = new QVBoxLayout(page_2);
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);
    groupBox_8 = named(new QGroupBox(page_2), "groupBox_8");
    gridLayout_8 = new QGridLayout(groupBox_8);
    testPlanFilename = named(new QLabel(groupBox_8), "testPlanFilename");
    gridLayout_8->addWidget(testPlanFilename, 0, 0);
    testPlanTable = named(new QTableWidget(groupBox_8), "testPlanTable");
    // Must match the seven header labels in retranslateUi(). Column 0, for the check box, has an
    // empty header.
    testPlanTable->setColumnCount(7);
    // Cells cannot be edited in place and rows cannot be highlighted, so the check boxes in column
    // 0 are what marks tests.
    testPlanTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    testPlanTable->setSelectionMode(QAbstractItemView::NoSelection);
    testPlanTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    testPlanTable->setAlternatingRowColors(true);
    testPlanTable->verticalHeader()->setVisible(false);
    testPlanTable->horizontalHeader()->setStretchLastSection(true);
    // The check box column is only as wide as the box; the others are sized
    // to the plan as it loads, so the comments show without scrolling.
    testPlanTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // A right-click makes the table emit customContextMenuRequested() and opens no menu by itself.
    testPlanTable->setContextMenuPolicy(Qt::CustomContextMenu);
    gridLayout_8->addWidget(testPlanTable, 1, 0);
    verticalLayout_6 = new QVBoxLayout();
    // Unlike the button helper of the other page, this one also appends the button to
    // verticalLayout_6, so the order of the calls below is the order on screen. Both groupBox_8
    // and verticalLayout_6 must exist by then.
    auto planButton = [this](const char *name) {
        auto *b = named(new QPushButton(groupBox_8), name);
        verticalLayout_6->addWidget(b);
        return b;
    };
    testPlanSelectAll = planButton("testPlanSelectAll");
    testPlanSelectPassed = planButton("testPlanSelectPassed");
    testPlanSelectFailed = planButton("testPlanSelectFailed");
    testPlanSelectUnknown = planButton("testPlanSelectUnknown");
    testPlanSelectNotRun = planButton("testPlanSelectNotRun");
    testPlanDeselectAll = planButton("testPlanDeselectAll");
    // This spacer and the next one share the spare height equally, which sets Delete Data apart
    // from the selection buttons above it and the report button below it.
    verticalLayout_6->addItem(vspace());
    testPlanDeleteData = planButton("testPlanDeleteData");
    verticalLayout_6->addItem(vspace());
    testPlanGenerateReport = planButton("testPlanGenerateReport");
    // Stands beside the table in row 1; the file name in row 0 has nothing to its right.
    gridLayout_8->addLayout(verticalLayout_6, 1, 1);
    verticalLayout_5->addWidget(groupBox_8);
    Actions->addWidget(page_2);
    horizontalLayout_2->addWidget(Actions);

    send = named(new QPushButton(inputPage), "send");
    // Fixed in both directions, so the button does not stretch with the row. The minimum size
    // below raises its short text to a square of 100 by 100 pixels.
    send->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    send->setMinimumSize(100, 100);
    horizontalLayout_2->addWidget(send);
    verticalLayout_2->addLayout(horizontalLayout_2);
    screens->addWidget(inputPage);
}

// Centres a column of status lines and a progress bar on the page. The content sits in cell (1, 1)
// of the grid, with expanding spacers above, below, left and right of it that take equal shares of
// the spare room.
void Ui_QuilvarTester::setupProgressPage() {
    progressPage = named(new QWidget(), "progressPage");
    gridLayout_4 = new QGridLayout(progressPage);
    gridLayout_4->addItem(vspace(), 0, 1);
    gridLayout_4->addItem(hspace(), 1, 0);
    verticalLayout_7 = new QVBoxLayout();
    statusTest = centredLabel(progressPage, "statusTest");
    verticalLayout_7->addWidget(statusTest);
    statusNotes = centredLabel(progressPage, "statusNotes");
    verticalLayout_7->addWidget(statusNotes);
    // Never given any text in this class: retranslateUi() clears it, so it acts as a blank line
    // between the notes and the action.
    label_3 = named(new QLabel(progressPage), "label_3");
    verticalLayout_7->addWidget(label_3);
    statusAction = centredLabel(progressPage, "statusAction");
    verticalLayout_7->addWidget(statusAction);
    statusAmount = centredLabel(progressPage, "statusAmount");
    verticalLayout_7->addWidget(statusAmount);
    wait = named(new QProgressBar(progressPage), "wait");
    // A range from 0 to 0 puts QProgressBar into its busy state: it shows movement without a
    // percentage, which suits a wait of unknown length. Setting a real range would turn it into an
    // ordinary bar.
    wait->setMinimum(0);
    wait->setMaximum(0);
    wait->setValue(-1);
    verticalLayout_7->addWidget(wait);
    statusWait = centredLabel(progressPage, "statusWait");
    verticalLayout_7->addWidget(statusWait);
    status = centredLabel(progressPage, "status");
    verticalLayout_7->addWidget(status);
    gridLayout_4->addLayout(verticalLayout_7, 1, 1);
    gridLayout_4->addItem(hspace(), 1, 2);
    cancel = named(new QDialogButtonBox(progressPage), "cancel");
    // A standard button, so its text and look come from Qt and the platform; retranslateUi() does
    // not set them.
    cancel->setStandardButtons(QDialogButtonBox::Cancel);
    // Spans columns 1 and 2 and is aligned right, so the button ends under the right-hand spacer
    // instead of under the centred text.
    gridLayout_4->addWidget(cancel, 2, 1, 1, 2, Qt::AlignRight);
    gridLayout_4->addItem(vspace(), 3, 1);
    screens->addWidget(progressPage);
}

// Shows the result text over the page's full width, with one row of controls for the log files,
// the receipt and the restart below it.
void Ui_QuilvarTester::setupResultPage() {
    resultPage = named(new QWidget(), "resultPage");
    verticalLayout_8 = new QVBoxLayout(resultPage);
    groupBox_5 = named(new QGroupBox(resultPage), "groupBox_5");
    verticalLayout_9 = new QVBoxLayout(groupBox_5);
    resultEdit = named(new QTextEdit(groupBox_5), "resultEdit");
    resultEdit->setReadOnly(true);
    // Long lines scroll sideways instead of wrapping, so text laid out in columns keeps its shape.
    // The test plan's result view does the same.
    resultEdit->setLineWrapMode(QTextEdit::NoWrap);
    verticalLayout_9->addWidget(resultEdit);
    verticalLayout_8->addWidget(groupBox_5);
    horizontalLayout_4 = new QHBoxLayout();
    logFilenamePrefixLabel = named(rightLabel(resultPage), "logFilenamePrefixLabel");
    horizontalLayout_4->addWidget(logFilenamePrefixLabel);
    logFilename = named(new QLineEdit(resultPage), "logFilename");
    horizontalLayout_4->addWidget(logFilename);
    renameLogFiles = named(new QPushButton(resultPage), "renameLogFiles");
    horizontalLayout_4->addWidget(renameLogFiles);
    // The three spacers in this row split it into renaming, opening logs, printing and restarting.
    horizontalLayout_4->addItem(hspace());
    paramsOpenPelLog = named(new QPushButton(resultPage), "paramsOpenPelLog");
    horizontalLayout_4->addWidget(paramsOpenPelLog);
    paramsOpenLJDLog = named(new QPushButton(resultPage), "paramsOpenLJDLog");
    horizontalLayout_4->addWidget(paramsOpenLJDLog);
    horizontalLayout_4->addItem(hspace());
    printReceipt = named(new QPushButton(resultPage), "printReceipt");
    horizontalLayout_4->addWidget(printReceipt);
    horizontalLayout_4->addItem(hspace());
    restart = named(new QPushButton(resultPage), "restart");
    horizontalLayout_4->addWidget(restart);
    verticalLayout_8->addLayout(horizontalLayout_4);
    screens->addWidget(resultPage);
}

// Arranges the page as a grid of two columns and five rows: the result on the left over rows 0 to
// 3, the status, expected outcome, comments and next test stacked on the right in the same rows,
// and the buttons across row 4.
void Ui_QuilvarTester::setupTestPlanResultPage() {
    testPlanResultPage = named(new QWidget(), "testPlanResultPage");
    gridLayout_5 = new QGridLayout(testPlanResultPage);
    testPlanResultBox = named(new QGroupBox(testPlanResultPage), "testPlanResultBox");
    verticalLayout_10 = new QVBoxLayout(testPlanResultBox);
    testPlanResultEdit = named(new QTextEdit(testPlanResultBox), "testPlanResultEdit");
    testPlanResultEdit->setReadOnly(true);
    testPlanResultEdit->setLineWrapMode(QTextEdit::NoWrap);
    verticalLayout_10->addWidget(testPlanResultEdit);
    // The 4 is the number of group boxes stacked in column 1. Adding another one there means
    // raising it and moving the button row down.
    gridLayout_5->addWidget(testPlanResultBox, 0, 0, 4, 1);

    groupBox_9 = named(new QGroupBox(testPlanResultPage), "groupBox_9");
    horizontalLayout_5 = new QHBoxLayout(groupBox_9);
    // Radio buttons with the same parent exclude one another by default, so sharing groupBox_9 is
    // enough to keep to a single status. None of the three is checked here.
    testPlanDispositionUnknown = named(new QRadioButton(groupBox_9), "testPlanDispositionUnknown");
    horizontalLayout_5->addWidget(testPlanDispositionUnknown);
    testPlanDispositionPass = named(new QRadioButton(groupBox_9), "testPlanDispositionPass");
    horizontalLayout_5->addWidget(testPlanDispositionPass);
    testPlanDispositionFail = named(new QRadioButton(groupBox_9), "testPlanDispositionFail");
    horizontalLayout_5->addWidget(testPlanDispositionFail);
    gridLayout_5->addWidget(groupBox_9, 0, 1);

    groupBox_12 = named(new QGroupBox(testPlanResultPage), "groupBox_12");
    verticalLayout_11 = new QVBoxLayout(groupBox_12);
    testPlanExpectedOutcome = named(new QTextEdit(groupBox_12), "testPlanExpectedOutcome");
    testPlanExpectedOutcome->setReadOnly(true);
    // Maximum makes the width hint an upper limit, so this field does not claim extra width from
    // the result view, while Expanding lets it use the height that row 1 gains.
    testPlanExpectedOutcome->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Expanding);
    verticalLayout_11->addWidget(testPlanExpectedOutcome);
    gridLayout_5->addWidget(groupBox_12, 1, 1);

    groupBox_10 = named(new QGroupBox(testPlanResultPage), "groupBox_10");
    verticalLayout_12 = new QVBoxLayout(groupBox_10);
    // The one text field on this page that is left editable. Being a QPlainTextEdit, it takes
    // pasted text without its formatting.
    testPlanComments = named(new QPlainTextEdit(groupBox_10), "testPlanComments");
    testPlanComments->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    verticalLayout_12->addWidget(testPlanComments);
    gridLayout_5->addWidget(groupBox_10, 2, 1);

    groupBox_11 = named(new QGroupBox(testPlanResultPage), "groupBox_11");
    verticalLayout_13 = new QVBoxLayout(groupBox_11);
    testPlanNextEdit = named(new QTextEdit(groupBox_11), "testPlanNextEdit");
    testPlanNextEdit->setEnabled(true);
    testPlanNextEdit->setReadOnly(true);
    testPlanNextEdit->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_13->addWidget(testPlanNextEdit);
    gridLayout_5->addWidget(groupBox_11, 3, 1);
    // Rows 1 and 3 carry equal stretch and the others none, so the expected outcome and the next
    // test share the spare height while the status and comments rows stay compact. With 200 spare
    // pixels, each of the two gains about 100.
    gridLayout_5->setRowStretch(1, 1);
    gridLayout_5->setRowStretch(3, 1);

    horizontalLayout_6 = new QHBoxLayout();
    testPlanOpenPelLog = named(new QPushButton(testPlanResultPage), "testPlanOpenPelLog");
    horizontalLayout_6->addWidget(testPlanOpenPelLog);
    testPlanOpenLJDLog = named(new QPushButton(testPlanResultPage), "testPlanOpenLJDLog");
    horizontalLayout_6->addWidget(testPlanOpenLJDLog);
    // Pushes Stop, Retry and Next to the right edge and leaves the two log buttons at the left.
    horizontalLayout_6->addItem(hspace());
    testPlanStop = named(new QPushButton(testPlanResultPage), "testPlanStop");
    horizontalLayout_6->addWidget(testPlanStop);
    testPlanRetry = named(new QPushButton(testPlanResultPage), "testPlanRetry");
    horizontalLayout_6->addWidget(testPlanRetry);
    testPlanNext = named(new QPushButton(testPlanResultPage), "testPlanNext");
    horizontalLayout_6->addWidget(testPlanNext);
    // Row 4, spanning both columns, so the buttons run under the result and the right-hand boxes
    // alike.
    gridLayout_5->addLayout(horizontalLayout_6, 4, 0, 1, 2);
    screens->addWidget(testPlanResultPage);
}

// Builds the menu tree from actions that setupUi() has already created. A menu's parent decides
// who deletes it, not where it appears: a submenu shows up only once its menuAction() is added to
// the menu above. The order of the addAction() calls is the order on screen.
void Ui_QuilvarTester::setupMenus(QMainWindow *window) {
    menubar = named(new QMenuBar(window), "menubar");
    menuFile = named(new QMenu(menubar), "menuFile");
    menuProfiles = named(new QMenu(menuFile), "menuProfiles");
    // Gets no entries in this class, so the submenu is empty until other code adds some.
    menuDelete_Profile = named(new QMenu(menuProfiles), "menuDelete_Profile");
    menuTest_Plans = named(new QMenu(menuFile), "menuTest_Plans");
    window->setMenuBar(menubar);
    menubar->addAction(menuFile->menuAction());
    menuFile->addAction(menuProfiles->menuAction());
    menuFile->addAction(menuTest_Plans->menuAction());
    menuFile->addSeparator();
    menuFile->addAction(actionPellox_Logging);
    menuFile->addSeparator();
    menuFile->addAction(action_Quit);
    menuProfiles->addAction(actionSave_Profile);
    menuProfiles->addAction(menuDelete_Profile->menuAction());
    menuProfiles->addAction(actionRemember_Last);
    menuTest_Plans->addAction(actionLoad_Test_Plan);
    menuTest_Plans->addAction(actionClose_Test_Plan);
}

// Gives the Tab key one path through the widgets of all four pages. One chain is enough because Qt
// passes over widgets that are hidden, as those on the pages not shown are. It reads the member
// pointers directly, so it must run after the page helpers.
void Ui_QuilvarTester::setupTabOrder() {
    QWidget *order[] = {pelloxUsername,
                        pelloxPassword,
                        quilvarLocation,
                        quilvarSharedSecret,
                        quilvarFlags,
                        quilvarFlagsSelect,
                        quilvarCardclass,
                        quilvarCardclassSelect,
                        quilvarAction,
                        logDir,
                        logDirSelect,
                        deviceDeviceConnectivity,
                        deviceDevicePath,
                        deviceDeviceType,
                        deviceIdleMessage,
                        saleBtn,
                        preauthBtn,
                        quickSaleStartBtn,
                        quickSaleFinishBtn,
                        preauthcompleteBtn,
                        returnBtn,
                        reversalBtn,
                        voidBtn,
                        settleBtn,
                        uploadFileBtn,
                        kvsAdd,
                        kvsEdit,
                        kvsRemove,
                        kvsClear,
                        kvsTable,
                        send,
                        cancel,
                        logFilename,
                        renameLogFiles,
                        paramsOpenPelLog,
                        paramsOpenLJDLog,
                        resultEdit,
                        restart,
                        testPlanDispositionUnknown,
                        testPlanDispositionPass,
                        testPlanDispositionFail,
                        testPlanExpectedOutcome,
                        testPlanComments,
                        testPlanNextEdit,
                        testPlanOpenPelLog,
                        testPlanOpenLJDLog,
                        testPlanResultEdit,
                        testPlanStop,
                        testPlanRetry,
                        testPlanNext,
                        testPlanSelectNotRun,
                        testPlanDeselectAll,
                        testPlanGenerateReport,
                        testPlanSelectUnknown,
                        testPlanSelectFailed,
                        testPlanDeleteData,
                        testPlanTable,
                        testPlanSelectPassed,
                        testPlanSelectAll};
    // Starts at 1 because each step links a widget to the one before it: the first links
    // pelloxUsername to pelloxPassword, the next pelloxPassword to quilvarLocation. To insert a
    // widget, add it to the array at its place; the loop takes its length from there.
    for (size_t i = 1; i < std::size(order); i++) QWidget::setTabOrder(order[i - 1], order[i]);
}

// Sets more than captions: it also writes starting values into the username, location, flags and
// idle message fields, refills the action list and clears the status labels. setupUi() calls it
// once on fresh widgets; a later call would overwrite what the user has entered there.
void Ui_QuilvarTester::retranslateUi(QMainWindow *window) {
    window->setWindowTitle(QStringLiteral("Quilvar Tester"));
    // The ampersand marks the letter after it as the keyboard mnemonic and is not shown as a
    // character.
    action_Quit->setText(QStringLiteral("&Quit"));
    actionClose_Test_Plan->setText(QStringLiteral("&Close Test Plan"));
    actionPellox_Logging->setText(QStringLiteral("&Pellox Logging..."));
    actionLoad_Test_Plan->setText(QStringLiteral("&Load Test Plan"));
    actionSave_Profile->setText(QStringLiteral("&Save Profile..."));
    actionRemember_Last->setText(QStringLiteral("&Remember Last"));

    groupBox->setTitle(QStringLiteral("Pellox"));
    label->setText(QStringLiteral("Username:"));
    pelloxUsername->setText(QStringLiteral("test_retail:public"));
    label_2->setText(QStringLiteral("Password:"));
    groupBox_3->setTitle(QStringLiteral("Quilvar Connection"));
    label_5->setText(QStringLiteral("Location:"));
    quilvarLocation->setText(QStringLiteral("localhost:8123"));
    label_6->setText(QStringLiteral("Shared Secret:"));
    groupBox_6->setTitle(QStringLiteral("Quilvar Transaction"));
    quilvarFlagsLabel->setText(QStringLiteral("Flags:"));
    quilvarFlags->setText(QStringLiteral("DEVICEONLY"));
    quilvarFlagsSelect->setText(QStringLiteral("..."));
    quilvarCardclassLabel->setText(QStringLiteral("Card Class:"));
    quilvarCardclassSelect->setText(QStringLiteral("..."));
    quilvarActionLabel->setText(QStringLiteral("Action:"));
    // Emptied first, so that a repeated call does not list each action twice. This also drops the
    // current selection.
    quilvarAction->clear();
    // The strings are shown as they stand, and their order is the order in the box. The first item
    // added to an empty combo box becomes the current one, so txnrequest is selected at the start.
    for (const char *a :
         {"txnrequest",     "txnstart",      "txnfinish",    "cardrequest",   "passthrough",
          "passthroughmac", "deviceload",    "deviceinfo",   "deviceupload",  "deviceprint",
          "devicereboot",   "devicepolemsg", "reqsignature", "reqconfirm",    "reqinput",
          "status",         "cancel",        "ping",         "version",       "modifyconfig",
          "shutdown",       "seriallist",    "hidlist",      "bluetoothlist", "devicetypes"})
        quilvarAction->addItem(QString::fromLatin1(a));
    logDirLabel->setText(QStringLiteral("Log dir:"));
    logDirSelect->setText(QStringLiteral("..."));
    groupBox_2->setTitle(QStringLiteral("Device"));
    label_7->setText(QStringLiteral("Connectivity:"));
    label_8->setText(QStringLiteral("Path:"));
    label_9->setText(QStringLiteral("Type:"));
    label_10->setText(QStringLiteral("Idle Message:"));
    deviceIdleMessage->setText(QStringLiteral("WELCOME"));

    groupBox_7->setTitle(QStringLiteral("Common Actions"));
    saleBtn->setText(QStringLiteral("Sale"));
    preauthBtn->setText(QStringLiteral("Preauth"));
    preauthcompleteBtn->setText(QStringLiteral("Preauth Complete"));
    returnBtn->setText(QStringLiteral("Return"));
    reversalBtn->setText(QStringLiteral("Reversal"));
    voidBtn->setText(QStringLiteral("Void"));
    settleBtn->setText(QStringLiteral("Settle"));
    quickSaleStartBtn->setText(QStringLiteral("Quick Sale Start"));
    quickSaleFinishBtn->setText(QStringLiteral("Quick Sale Finish"));
    uploadFileBtn->setText(QStringLiteral("Upload File"));
    groupBox_4->setTitle(QStringLiteral("Parameters"));
    // One label for each column, in column order; the count was set to two when the table was
    // made.
    kvsTable->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Value")});
    kvsAdd->setText(QStringLiteral("Add"));
    kvsEdit->setText(QStringLiteral("Edit"));
    kvsRemove->setText(QStringLiteral("Remove"));
    kvsClear->setText(QStringLiteral("Clear"));
    groupBox_8->setTitle(QStringLiteral("Test Plan"));
    testPlanFilename->setText(QStringLiteral("Filename:"));
    // The order of the labels defines what each column is for, so code that fills the table by
    // index has to follow it: 1 is the name, 4 the amount, 6 the comments.
    testPlanTable->setHorizontalHeaderLabels(
        {QString(), QStringLiteral("Name"), QStringLiteral("UAction"), QStringLiteral("Action"),
         QStringLiteral("Amount"), QStringLiteral("Outcome"), QStringLiteral("Comments")});
    testPlanSelectAll->setText(QStringLiteral("Select All"));
    testPlanSelectPassed->setText(QStringLiteral("Select Passed"));
    testPlanSelectFailed->setText(QStringLiteral("Select Failed"));
    testPlanSelectUnknown->setText(QStringLiteral("Select Unknown"));
    testPlanSelectNotRun->setText(QStringLiteral("Select Not Run"));
    testPlanDeselectAll->setText(QStringLiteral("Deselect All"));
    testPlanDeleteData->setText(QStringLiteral("Delete Data"));
    // The line break puts the caption on two lines, which keeps this button from widening the
    // whole column.
    testPlanGenerateReport->setText(QStringLiteral("Generate\nReport"));
    send->setText(QStringLiteral("Send!"));

    // These labels have no fixed caption. They are blank until a running request or test supplies
    // their text.
    for (QLabel *l :
         {statusTest, statusNotes, label_3, statusAction, statusAmount, statusWait, status})
        l->clear();

    groupBox_5->setTitle(QStringLiteral("Result"));
    logFilenamePrefixLabel->setText(QStringLiteral("Filename Prefix:"));
    renameLogFiles->setText(QStringLiteral("Rename Log Files"));
    paramsOpenPelLog->setText(QStringLiteral("Pel Log"));
    paramsOpenLJDLog->setText(QStringLiteral("LJD Log"));
    printReceipt->setText(QStringLiteral("Print Receipt"));
    restart->setText(QStringLiteral("Restart"));

    testPlanResultBox->setTitle(QStringLiteral("Result"));
    groupBox_9->setTitle(QStringLiteral("Status"));
    testPlanDispositionUnknown->setText(QStringLiteral("Unknown"));
    testPlanDispositionPass->setText(QStringLiteral("Pass"));
    testPlanDispositionFail->setText(QStringLiteral("Fail"));
    groupBox_12->setTitle(QStringLiteral("Expected Outcome"));
    groupBox_10->setTitle(QStringLiteral("Comments"));
    groupBox_11->setTitle(QStringLiteral("Next"));
    testPlanOpenPelLog->setText(QStringLiteral("Pel Log"));
    testPlanOpenLJDLog->setText(QStringLiteral("LJD Log"));
    testPlanStop->setText(QStringLiteral("Stop"));
    testPlanRetry->setText(QStringLiteral("Retry"));
    testPlanNext->setText(QStringLiteral("Next"));

    // A menu's title is also the text of its menuAction(), so this names the entries that
    // setupMenus() has already placed.
    menuFile->setTitle(QStringLiteral("&File"));
    menuProfiles->setTitle(QStringLiteral("&Profiles"));
    menuDelete_Profile->setTitle(QStringLiteral("&Delete Profile..."));
    menuTest_Plans->setTitle(QStringLiteral("&Test Plans"));
}
